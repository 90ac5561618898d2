#pragma once

#include <string>
#include <string_view>

namespace kq::reportgen {

// Bytes of a name as text a person can read and no browser can take for markup: invalid UTF-8
// becomes U+FFFD; control characters become their visible pictures (a line break is "␊"); the
// characters that reorder or hide text (bidirectional controls, zero-width marks) become
// "⟨U+202E⟩"; then &, <, >, " and ' become character references, which is right for element
// text and for quoted attribute values alike.
std::string htmlText(std::string_view bytes);

// JSON text made safe inside a <script> element: "<", ">" and "&" become \u escapes, so that no
// "</script>" or "<!--" can appear. Valid only for JSON, where those characters occur in strings.
std::string scriptSafeJson(std::string_view json);

}  // namespace kq::reportgen

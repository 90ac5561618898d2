#pragma once

#include <string>
#include <string_view>

namespace kq::audit {

// Bytes of a name as text a person can read and no browser can take for markup: invalid UTF-8
// becomes U+FFFD; control characters and those that reorder or hide text (bidirectional
// controls, zero-width marks) become their code in brackets, a line break "⟨U+000A⟩"; then &, <,
// >, " and ' become character references, right for element text and quoted attributes alike.
std::string htmlText(std::string_view bytes);

// JSON text made safe inside a <script> element: "<", ">" and "&" become \u escapes, so that no
// "</script>" or "<!--" can appear. Valid only for JSON, where those characters occur in strings.
std::string scriptSafeJson(std::string_view json);

}  // namespace kq::audit

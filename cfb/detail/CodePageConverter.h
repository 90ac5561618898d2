#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The system's conversions of code pages other than UTF-16, UTF-8 and Windows-1252, which
// CodePage handles itself.
namespace kq::cfb::detail {

// Bytes that the code page cannot map become U+FFFD; nothing when the system has no such code page.
std::optional<std::string> fromCodePage(std::string_view bytes, uint16_t codePage);
// Characters the code page cannot represent become '?'; nothing when the system has no such code page.
std::optional<std::string> toCodePage(std::string_view utf8, uint16_t codePage);

}  // namespace kq::cfb::detail

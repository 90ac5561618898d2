#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cfb/detail/Bytes.h"

// Text of a property set in its code page, to and from UTF-8.
namespace kq::cfb::detail {

// Bytes that the code page cannot map become U+FFFD.
std::string decodeCodePage(ByteView bytes, uint16_t codePage);
// Characters the code page cannot represent become '?'.
Bytes encodeCodePage(std::string_view utf8, uint16_t codePage);

}  // namespace kq::cfb::detail

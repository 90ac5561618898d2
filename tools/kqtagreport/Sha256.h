#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kq::audit {

// SHA-256 (FIPS 180-4), for the hashes a Content-Security-Policy names its inline script and
// style by.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace kq::audit

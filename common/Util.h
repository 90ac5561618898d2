#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace kq::util {

// Small conversions that several formats share, kept in one place so that they cannot drift.

// The value of one hexadecimal digit of either case, or -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The letter case of written hexadecimal digits: each stored form keeps the case it has always had.
enum class HexCase { kUpper, kLower };

// Appends one byte as two hexadecimal digits, the high one first.
inline void appendHexByte(std::string& text, std::uint8_t byte, HexCase letters) {
    const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
}

// Four bytes, most significant first.
constexpr std::uint32_t bigEndian32(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

// Decimal digits (the caller has checked that they are digits) to a non-negative number,
// saturating at the type's largest value.
template <typename Integer>
constexpr Integer saturatingDecimal(std::string_view digits) {
    Integer value = 0;
    for (char c : digits) {
        auto digit = static_cast<Integer>(c - '0');
        if (value > (std::numeric_limits<Integer>::max() - digit) / 10) return std::numeric_limits<Integer>::max();
        value = static_cast<Integer>(value * 10 + digit);
    }
    return value;
}

}  // namespace kq::util

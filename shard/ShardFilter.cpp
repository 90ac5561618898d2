/*
 * Hashes paths and parses shard specifications of the form index/count.
 */
#include "shard/ShardFilter.h"

#include <charconv>

namespace kq::shard {

// 64-bit FNV-1a: the product wraps modulo 2^64, and an empty path yields the starting value.
std::uint64_t pathHash(std::string_view path) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (char c : path) {
        // Without the cast, a signed char above 0x7F would sign-extend and flip the upper bits
        // too.
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::optional<ShardSpec> parseShard(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        if (digits.empty()) return std::nullopt;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars stops at the first non-digit, so "1x" is caught by the end test, as is the
        // "2/3" left from "1/2/3".
        if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
        return value;
    };
    auto index = number(text.substr(0, slash));
    auto count = number(text.substr(slash + 1));
    // Indexes count from zero: "0/4" to "3/4" pass, "4/4" and "0/0" do not.
    if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
    return ShardSpec{*index, *count};
}

}  // namespace kq::shard

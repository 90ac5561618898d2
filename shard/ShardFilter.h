#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kq::shard {

// One machine's part of a scan split over several: shard `index` of `count`, counted from 0.
struct ShardSpec {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

// 64-bit FNV-1a over the bytes of a path exactly as the walk spells it. Fixed for good: shards
// made by different builds and machines must agree.
std::uint64_t pathHash(std::string_view path);

// Parses "K/N" with 0 <= K < N; absent when the text is not of that form.
std::optional<ShardSpec> parseShard(std::string_view text);

inline bool inShard(const ShardSpec& shard, std::string_view path) {
    return pathHash(path) % shard.count == shard.index;
}

}  // namespace kq::shard

/*
 * Shared helpers for the compound file tests: they make byte patterns, move whole files in and out
 * of memory, patch little-endian words and flatten a storage tree into a map. streamsOf opens a
 * file and hands its root to collectStreams, which walks it; writeStream goes the other way and
 * leaves the commit to its caller. Helpers that use ASSERT return void, as GoogleTest requires, so
 * a failure ends the helper but not the test that called it.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "cfb/PropertySet.h"
#include "cfb/Storage.h"
#include "common/HResult.h"
#include "support/ScratchDir.h"

namespace kq::cfbtest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline Bytes slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline Bytes pattern(std::size_t size, uint8_t seed) {
    Bytes bytes(size);
    // i * 7 alone repeats every 256 bytes, so i / 251 is added to tell sectors apart: byte 0 is
    // seed, byte 512 is seed + 2.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

inline uint32_t u32At(const Bytes& b, std::size_t at) {
    // The top byte is widened to unsigned before its shift, since 0x80 and up would not fit an
    // int. Four bytes must exist at the offset.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline void setU32(Bytes& b, std::size_t at, uint32_t v) {
    // Testing the offset first keeps b.size() - at from wrapping round.
    if (at > b.size() || b.size() - at < 4) throw std::out_of_range("patch outside the fixture");
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

using ScratchDirTest = kq::test::ScratchDirTest;

// Streams of a storage tree by path ("a/b/c"), read through the library.
inline void collectStreams(cfb::Storage& storage, const std::string& prefix, std::map<std::string, Bytes>& out) {
    std::vector<cfb::StatStg> children;
    ASSERT_EQ(storage.enumerate(children), hr::S_OK);
    for (const auto& child : children) {
        std::string path = prefix + child.name;
        if (child.type == cfb::STGTY_STORAGE) {
            std::unique_ptr<cfb::Storage> sub;
            ASSERT_EQ(storage.openStorage(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, sub), hr::S_OK);
            // The key ending in a slash stands for the storage itself, so that an empty storage
            // still shows in a comparison.
            out[path + "/"] = {};
            collectStreams(*sub, path + "/", out);
        } else {
            std::unique_ptr<cfb::Stream> stream;
            ASSERT_EQ(storage.openStream(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream), hr::S_OK);
            Bytes data(child.size);
            std::size_t done = 0;
            ASSERT_EQ(stream->read(data.data(), data.size(), &done), hr::S_OK) << path;
            ASSERT_EQ(done, data.size()) << path;
            out[path] = std::move(data);
        }
    }
}

inline std::map<std::string, Bytes> streamsOf(const fs::path& file) {
    std::unique_ptr<cfb::Storage> root;
    std::map<std::string, Bytes> out;
    int32_t result = cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root);
    // A file that does not open yields an empty map besides the recorded failure.
    EXPECT_EQ(result, hr::S_OK) << file;
    if (root) collectStreams(*root, "", out);
    return out;
}

inline void writeStream(cfb::Storage& storage, const std::string& name, const Bytes& data) {
    std::unique_ptr<cfb::Stream> stream;
    ASSERT_EQ(storage.createStream(name, cfb::STGM_CREATE | cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, stream),
              hr::S_OK);
    std::size_t done = 0;
    ASSERT_EQ(stream->write(data.data(), data.size(), &done), hr::S_OK);
    ASSERT_EQ(done, data.size());
}

}  // namespace kq::cfbtest

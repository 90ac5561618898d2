#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "common/InputStream.h"

namespace kq::image {

// clang-format off
// A PNG after its 8-byte signature is a list of chunks, the last one "IEND":
//   length (4, big-endian, data bytes only) | type (4) | data (length) | CRC-32 of type and data (4)
// clang-format on
inline constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// Walks the chunk list without decoding anything: next() gives each chunk's header, and the
// data is read only when asked for, else skipped. A list cut short throws UnexpectedEOFException;
// every chunk consumes at least 12 bytes, so a walk ends.
class PngChunkReader {
public:
    struct Chunk {
        std::array<uint8_t, 4> type{};
        uint32_t length = 0;
        bool is(const char (&name)[5]) const;
    };

    // Reads and checks the signature; false when the stream is not a PNG.
    static bool readSignature(InputStream& stream);

    // The stream stands just after the signature and outlives the reader.
    explicit PngChunkReader(InputStream& stream) : stream_(stream) {}

    // The next chunk, skipping what is left of the current one; false once IEND was passed.
    bool next(Chunk& chunk);
    // Skips the current chunk's data and CRC, if not read, without looking at what follows.
    void skipRest();
    // The current chunk's data, its CRC skipped unchecked; at most once per chunk. The length
    // is the file's word: the caller bounds it before asking.
    std::vector<uint8_t> readData();

private:
    InputStream& stream_;
    Chunk current_;
    bool inChunk_ = false;
    bool dataRead_ = false;
    bool ended_ = false;
};

}  // namespace kq::image

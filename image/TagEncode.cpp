/*
 * Builds the complete bytes of a JPEG segment or a PNG chunk around a payload, with multi-byte
 * fields in big-endian order.
 */
#include "image/TagCodec.h"

#include <zlib.h>

// Apart from the rest of the codec, so that a program that only reads tags never links zlib.

namespace kq::image::tag {

Bytes jpegTagSegment(const Bytes& payload) {
    // Counts itself but not the two marker bytes: a 1-byte payload gives 2 + 5 + 1 = 8, written 00
    // 08. The payload may hold at most kMaxJpegPayload bytes, or the sum outgrows 16 bits.
    std::size_t length = 2 + kJpegIdentifier.size() + payload.size();
    Bytes segment;
    segment.reserve(2 + length);
    for (std::size_t byte : {std::size_t{0xFF}, std::size_t{kJpegApp0}, length >> 8, length & 0xFF}) {
        segment.push_back(static_cast<uint8_t>(byte));
    }
    segment.insert(segment.end(), kJpegIdentifier.begin(), kJpegIdentifier.end());
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

Bytes pngTagChunk(const Bytes& payload) {
    auto length = static_cast<uint32_t>(payload.size());
    Bytes chunk;
    chunk.reserve(12 + payload.size());
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>(length >> shift));
    chunk.insert(chunk.end(), kPngChunkType.begin(), kPngChunkType.end());
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // PNG's CRC covers the type and the data but not the length, hence the start at byte 4.
    crc = ::crc32(crc, chunk.data() + 4, static_cast<uInt>(kPngChunkType.size() + payload.size()));
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>(crc >> shift));
    return chunk;
}

}  // namespace kq::image::tag

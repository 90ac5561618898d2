#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "image/JpegMarkers.h"

namespace kq::image::tag {

// The image tag's stored form, where it lies in a JPEG or a PNG and how it is written: one home
// for the decoders, the header readers and the writer, with no decoder behind it.

// clang-format off
// JPEG tag segment, one APP0 before the first scan; when there are several, the last one counts:
//   FF E0 | length (2, big-endian, counts itself) | "KQVL" 00 | payload (1 or more bytes)
// PNG tag chunk, anywhere in the chunk list; the last one counts:
//   type "kqVl" | data = the payload (1 or more bytes)
// Payload byte 0: bit 0 = optimized, bits 4-7 = JPEG quality (0 = none recorded); the rest is carried.
// clang-format on

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kJpegIdentifier{"KQVL\0", 5};
inline constexpr std::array<uint8_t, 4> kPngChunkType = {'k', 'q', 'V', 'l'};
inline constexpr int kJpegApp0 = jpeg::kApp0;
inline constexpr uint8_t kOptimizedBit = 0x01;
inline constexpr int kQualityShift = 4;
// What an APP0 segment's 16-bit length leaves for the payload after the length and identifier.
inline constexpr std::size_t kMaxJpegPayload = 0xFFFF - 2 - kJpegIdentifier.size();

// Decoding. Whether a JPEG segment (its marker code and the data after the length) is a tag
// segment; its payload is then the data after kJpegIdentifier.
bool isJpegTagSegment(int marker, const uint8_t* data, std::size_t length);
// Whether a PNG chunk of this type and data length is a tag chunk.
bool isPngTagChunk(const uint8_t* type, std::size_t length);

// Encoding: the payload's fields set in place (an empty payload is one zero byte first), and the
// segment or chunk that carries a payload.
void setOptimized(Bytes& payload, bool optimized);
void setJpegQuality(Bytes& payload, int quality);
Bytes jpegTagSegment(const Bytes& payload);
Bytes pngTagChunk(const Bytes& payload);

// Throws the IOException of a damaged image, saying what is wrong.
[[noreturn]] void damaged(const char* what);

// An image read at given offsets, for the walks below.
class RandomAccessImage {
public:
    virtual ~RandomAccessImage() = default;
    virtual uint64_t size() const = 0;
    // Exactly count bytes from offset, or false past the end of the image.
    virtual bool read(uint64_t offset, void* buffer, std::size_t count) const = 0;

    uint8_t at(uint64_t offset) const;
    Bytes range(uint64_t offset, std::size_t count) const;
};

// Where the last tag segment or chunk lies, [begin, end), and where a new one goes.
struct TagPlace {
    uint64_t insertAt = 0;
    uint64_t begin = 0;
    uint64_t end = 0;  // 0: no tag stored
    Bytes payload;
    bool found() const { return end != 0; }
};

// Locating. A JPEG's header segments up to the first scan; a new segment goes after a leading
// JFIF segment, else right after the start-of-image marker. A stored segment is taken from its
// marker's own 0xFF: fill bytes before it stay.
TagPlace locateJpegTag(const RandomAccessImage& image);
// A PNG's chunk list, walked by the chunks' headers alone; a new chunk goes after IHDR. A stored
// tag chunk longer than kMaxStoredPngPayload is refused as damaged.
inline constexpr uint32_t kMaxStoredPngPayload = 0xFFFF;
TagPlace locatePngTag(const RandomAccessImage& image);

}  // namespace kq::image::tag

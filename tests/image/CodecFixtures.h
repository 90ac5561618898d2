#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/FastImage.h"
#include "image/all/AllDecoders.h"

namespace kq::test {

using Bytes = std::vector<uint8_t>;

// A PNG written by libpng. Rows are given in the file's own sample layout (packed below
// 8 bits, big-endian at 16 bits).
struct PngFixture {
    int width = 0;
    int height = 0;
    int bitDepth = 8;
    int colourType = 0;  // PNG_COLOR_TYPE_*
    bool interlaced = false;
    Bytes palette;       // R, G, B per entry
    Bytes paletteAlpha;  // tRNS of a palette image
    bool hasColourKey = false;
    uint16_t keyRed = 0, keyGreen = 0, keyBlue = 0, keyGrey = 0;
    std::vector<Bytes> rows;
};
Bytes makePng(const PngFixture& fixture);

// Where spliceChunk puts a chunk: right after IHDR (before the image data) or right before IEND.
enum class ChunkPlace { AfterHeader, BeforeEnd };
// Inserts one chunk with a correct CRC into a PNG's chunk list.
Bytes spliceChunk(const Bytes& png, ChunkPlace place, const std::string& type, const Bytes& data);
// Offset of the first chunk of the type (its length field); npos when absent.
std::size_t findChunk(const Bytes& png, const std::string& type);

// One TIFF page, samples interleaved, 8 bits each.
struct TiffPage {
    int width = 0;
    int height = 0;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1;
    std::vector<uint16_t> extraSamples;
    Bytes samples;  // width x height x samplesPerPixel
    Bytes iccProfile;
};
// Written by libtiff, one directory per page.
Bytes makeTiff(const std::vector<TiffPage>& pages);

// A Windows bitmap written byte by byte. Rows are given unpadded, in file order.
struct BmpFixture {
    uint32_t headerSize = 40;
    int32_t width = 0;
    int32_t height = 0;  // negative: top-down
    uint16_t planes = 1;
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    int64_t imageSize = -1;  // -1: the padded size; otherwise written as given
    uint32_t coloursUsed = 0;
    Bytes palette;            // stored entries, B, G, R(, 0) as the header kind wants
    int64_t dataOffset = -1;  // -1: right after the palette
    std::vector<Bytes> rows;  // each padded to four bytes when written
};
Bytes makeBmp(const BmpFixture& fixture);

Bytes readFile(const std::string& path);

// Decodes bytes from memory with the table's loader of mode. On a decoder failure the image is
// null and error holds the message.
struct Decoded {
    std::unique_ptr<image::FastImage> image;
    std::string error;
};
Decoded decode(const Bytes& bytes, int32_t mode, const image::DecoderTable& decoders = image::decoders::kAll);

// The bytes of pixel (x, y) in the pixel buffer.
Bytes pixelAt(const image::FastImage& image, int x, int y);

}  // namespace kq::test

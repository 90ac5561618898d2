#include "image/FastImage.h"

#include <cstring>
#include <new>
#include <vector>

#include "image/DecoderMessage.h"
#include "image/all/BMPReader.h"

namespace kq::image {

namespace {

constexpr const char* kNotABmpFile = "Not a BMP file";

// Rows the file no longer holds are cleared, and a 100-byte header can declare a gigabyte of them:
// the clearing may come to kFreeClearBytes plus kClearBytesPerByte for each byte read, so the work
// stays in proportion to the file. A complete file needs none; one that holds at least an eighth
// of its rows (a stored byte makes at most 8 bytes of pixels) stays within.
constexpr uint64_t kFreeClearBytes = uint64_t{16} << 20;
constexpr uint64_t kClearBytesPerByte = 64;

void checkClearingWork(const BMPReader& reader, int32_t rowsLeft, std::size_t rowBytes) {
    uint64_t clearing = static_cast<uint64_t>(rowsLeft) * rowBytes;
    if (clearing > kFreeClearBytes + kClearBytesPerByte * reader.bytesConsumed()) {
        throw decoder_message::tooMuchWork();
    }
}

// One index byte per pixel from a packed row; leftmost pixel in the most significant bits.
void unpackIndices(const uint8_t* packed, int32_t bitCount, int32_t width, uint8_t* indices) {
    switch (bitCount) {
        case 1:
            for (int32_t x = 0; x < width; ++x) indices[x] = (packed[x >> 3] >> (7 - (x & 7))) & 0x01;
            break;
        case 4:
            for (int32_t x = 0; x < width; ++x) indices[x] = (packed[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
            break;
        default: std::memcpy(indices, packed, static_cast<std::size_t>(width)); break;
    }
}

// Reads stored rows i = 0, 1, ... into rowAt(i) until the file runs out, then clears the rest.
// Returns how many rows hold data from the file (a row cut short counts; its tail is zero).
template <typename RowAt>
int32_t readRows(BMPReader& reader, int32_t height, RowAt rowAt, std::size_t rowBytes) {
    int32_t i = 0;
    for (bool more = true; more && i < height; ++i) more = reader.readRow(rowAt(i));
    int32_t rowsRead = i;
    checkClearingWork(reader, height - i, rowBytes);
    for (; i < height; ++i) std::memset(rowAt(i), 0, rowBytes);
    return rowsRead;
}

}  // namespace

void FastImage::decodeBMP(InputStream& stream, bool withAlpha) {
    BMPReader reader(stream, withAlpha);
    if (!reader.readHeader()) throw decoder_message::notOfItsKind(kNotABmpFile);

    width_ = reader.width();
    height_ = reader.height();
    hasColourKey_ = false;
    int32_t bits = reader.bitsPerPixel();
    auto targetRow = [&](int32_t i) { return reader.isTopDown() ? i : height_ - 1 - i; };

    // A file that ends early leaves zero rows behind, never stale memory. Once a row comes up
    // short the stream is exhausted, so the remaining rows are cleared without asking it again.
    if (bits == 24 || bits == 32) {
        bitsPerComponent_ = 8;
        pixelFormat_ = bits == 32 ? PixelFormat::RGBAlpha : PixelFormat::RGB;
        pixels_ = allocatePixels(pixelFormat_, width_, height_, stride_, budget_);
        auto rowAt = [&](int32_t i) { return pixels_.get() + std::ptrdiff_t{targetRow(i)} * stride_; };
        int32_t rowsRead = readRows(reader, height_, rowAt, static_cast<std::size_t>(width_) * (bits / 8));
        // Only rows that came from the file need their channels reordered.
        uint8_t* first = pixels_.get() + std::ptrdiff_t{reader.isTopDown() ? 0 : height_ - rowsRead} * stride_;
        if (bits == 32) {
            for (int32_t y = 0; y < rowsRead; ++y) {
                uint8_t* pixel = first + std::ptrdiff_t{y} * stride_;
                for (int32_t x = 0; x < width_; ++x, pixel += 4) std::swap(pixel[0], pixel[2]);
            }
        } else {
            static constexpr int kBgrToRgb[3] = {2, 1, 0};
            swapChannels3(first, stride_, width_, rowsRead, kBgrToRgb);
        }
        return;
    }

    pixelFormat_ = PixelFormat::Indexed;
    bitsPerComponent_ = bits;
    stride_ = width_;
    paletteSize_ = reader.paletteSize();
    paletteHasAlpha_ = false;
    palette_.reset(new (std::nothrow) uint8_t[std::size_t{4} * static_cast<std::size_t>(paletteSize_)]);
    if (!palette_) throw decoder_message::outOfMemory();
    reader.copyPalette(palette_.get());
    std::size_t indexBytes = checkedBufferSize(width_, height_);
    if (budget_ != nullptr) indexLease_ = budget_->take(indexBytes);
    indexBuffer_.reset(new (std::nothrow) uint8_t[indexBytes]);
    if (!indexBuffer_) throw decoder_message::outOfMemory();
    std::vector<uint8_t> packed(static_cast<std::size_t>(reader.rowBytes()));
    auto rowAt = [&](int32_t i) { return indexBuffer_.get() + std::ptrdiff_t{targetRow(i)} * stride_; };
    int32_t i = 0;
    for (bool more = true; more && i < height_; ++i) {
        more = reader.readRow(packed.data());
        unpackIndices(packed.data(), bits, width_, rowAt(i));
    }
    checkClearingWork(reader, height_ - i, static_cast<std::size_t>(width_));
    for (; i < height_; ++i) std::memset(rowAt(i), 0, static_cast<std::size_t>(width_));
}

}  // namespace kq::image

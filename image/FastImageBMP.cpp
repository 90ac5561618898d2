/*
 * Decodes a BMP into either direct pixels (24 and 32 bits) or a palette with one index byte per
 * pixel (other depths). Rows are read strictly in file order and placed by targetRow, so a
 * bottom-up file comes out top-down. Direct rows land in the pixel buffer and have their channels
 * reordered afterwards, while indexed rows pass through a packed scratch row first.
 */
#include "image/FastImage.h"

#include <cstring>
#include <new>
#include <vector>

#include "image/BMPReader.h"
#include "image/DecoderMessage.h"

namespace kq {

namespace {

constexpr const char* kNotABmpFile = "Not a BMP file";

// One index byte per pixel from a packed row; leftmost pixel in the most significant bits.
void unpackIndices(const uint8_t* packed, int32_t bitCount, int32_t width, uint8_t* indices) {
    switch (bitCount) {
    case 1:
        // Pixel 10 sits in byte 1 (10 >> 3) and is shifted down by 7 - 2 = 5.
        for (int32_t x = 0; x < width; ++x) indices[x] = (packed[x >> 3] >> (7 - (x & 7))) & 0x01;
        break;
    case 4:
        // Even pixels take the high nibble, odd ones the low: pixel 3 is the low half of byte 1.
        for (int32_t x = 0; x < width; ++x) indices[x] = (packed[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
        break;
    default:
        std::memcpy(indices, packed, static_cast<std::size_t>(width));
        break;
    }
}

}  // namespace

void FastImage::decodeBMP(InputStream& stream, bool withAlpha) {
    BMPReader reader(stream, withAlpha);
    if (!reader.readHeader()) throw DecoderMessage(kNotABmpFile);

    width_ = reader.width();
    height_ = reader.height();
    hasColourKey_ = false;
    int32_t bits = reader.bitsPerPixel();
    // With height 10, the first row of a bottom-up file goes to row 9 and the last to row 0.
    auto targetRow = [&](int32_t i) { return reader.isTopDown() ? i : height_ - 1 - i; };

    // A file that ends early leaves zero rows behind (readRow fills them), never stale memory.
    if (bits == 24 || bits == 32) {
        bitsPerComponent_ = 8;
        pixelFormat_ = bits == 32 ? PixelFormat::RGBAlpha : PixelFormat::RGB;
        pixels_ = allocatePixels(pixelFormat_, width_, height_, stride_);
        for (int32_t i = 0; i < height_; ++i) {
            reader.readRow(pixels_.get() + std::ptrdiff_t{targetRow(i)} * stride_);
        }
        if (bits == 32) {
            for (int32_t y = 0; y < height_; ++y) {
                uint8_t* pixel = pixels_.get() + std::ptrdiff_t{y} * stride_;
                // Swapping bytes 0 and 2 turns BGR into RGB and leaves green and the fourth byte
                // alone.
                for (int32_t x = 0; x < width_; ++x, pixel += 4) std::swap(pixel[0], pixel[2]);
            }
        } else {
            static constexpr int kBgrToRgb[3] = {2, 1, 0};
            swapChannels3(pixels_.get(), stride_, width_, height_, kBgrToRgb);
        }
        return;
    }

    pixelFormat_ = PixelFormat::Indexed;
    // Keeps the file's depth, for example 4, although each stored index fills a whole byte.
    bitsPerComponent_ = bits;
    // Index rows have no padding, which matches the width by height buffer allocated below.
    stride_ = width_;
    paletteSize_ = reader.paletteSize();
    paletteHasAlpha_ = false;
    // The nothrow form returns null on failure, so callers get a DecoderMessage here rather than
    // std::bad_alloc.
    palette_.reset(new (std::nothrow) uint8_t[std::size_t{4} * static_cast<std::size_t>(paletteSize_)]);
    if (!palette_) throw DecoderMessage(decoder_message::kOutOfMemory);
    reader.copyPalette(palette_.get());
    indexBuffer_.reset(new (std::nothrow) uint8_t[checkedBufferSize(width_, height_)]);
    if (!indexBuffer_) throw DecoderMessage(decoder_message::kOutOfMemory);
    std::vector<uint8_t> packed(static_cast<std::size_t>(reader.rowBytes()));
    for (int32_t i = 0; i < height_; ++i) {
        reader.readRow(packed.data());
        unpackIndices(packed.data(), bits, width_, indexBuffer_.get() + std::ptrdiff_t{targetRow(i)} * stride_);
    }
}

}  // namespace kq

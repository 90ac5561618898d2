#pragma once

// What every successful decode must deliver. The first and last byte each row claims are read,
// so that a stride or size that lies shows up under the sanitizers; reading every byte would
// make the large images that small headers may declare too slow to fuzz.
#include <cstddef>
#include <cstdint>

#include "image/FastImage.h"

namespace kq::fuzz {

inline void checkDecodedImage(const image::FastImage& image) {
    volatile uint8_t sink = 0;
    if (image.width() <= 0 || image.height() <= 0) __builtin_trap();
    if (image.pixels()) {
        int32_t pixelBytes = image::bytesPerPixel(image.pixelFormat());
        if (pixelBytes == 0 || image.indexBuffer() || image.palette()) __builtin_trap();
        auto rowBytes = static_cast<std::size_t>(image.width()) * static_cast<std::size_t>(pixelBytes);
        if (static_cast<std::size_t>(image.stride()) < rowBytes) __builtin_trap();
        for (int32_t y = 0; y < image.height(); ++y) {
            const uint8_t* row = image.pixels() + std::ptrdiff_t{y} * image.stride();
            sink = sink ^ row[0] ^ row[rowBytes - 1];
        }
    } else {
        if (image.pixelFormat() != image::PixelFormat::Indexed || !image.indexBuffer() || !image.palette())
            __builtin_trap();
        if (image.stride() < image.width()) __builtin_trap();
        for (int32_t y = 0; y < image.height(); ++y) {
            const uint8_t* row = image.indexBuffer() + std::ptrdiff_t{y} * image.stride();
            sink = sink ^ row[0] ^ row[image.width() - 1];
        }
        for (int32_t i = 0; i < 4 * image.paletteSize(); ++i) sink = sink ^ image.palette()[i];
    }
    if (image.iccProfileSize() > 0) {
        if (!image.iccProfile()) __builtin_trap();
        for (uint32_t i = 0; i < image.iccProfileSize(); ++i) sink = sink ^ image.iccProfile()[i];
    }
    for (uint32_t i = 0; i < image.tagPayload().size(); ++i) sink = sink ^ image.tagPayload().bytes()[i];
}

}  // namespace kq::fuzz

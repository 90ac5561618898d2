#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "image/PixelBudget.h"
#include "image/PixelFormat.h"

namespace kq::image {

// Rows of every pixel buffer start on this boundary; the stride is a multiple of it.
inline constexpr std::size_t kRowAlignment = 64;

// No decoder allocates a pixel (or index) buffer larger than this. A JPEG header alone may
// declare 65535 x 65535 pixels; buffers past the cap fail as "Out of memory" instead of
// letting one hostile file exhaust the machine. Real photographs stay far below it.
inline constexpr std::size_t kMaxPixelBufferBytes = std::size_t{1} << 30;

// A buffer taken from a PixelBudget holds its share until it is freed.
struct PixelBufferDeleter {
    mutable PixelLease lease;
    void operator()(uint8_t* pixels) const;
};
using PixelBuffer = std::unique_ptr<uint8_t, PixelBufferDeleter>;

// bytesPerRow x height when both are positive and the product stays within the cap;
// otherwise throws DecoderMessage "Out of memory".
std::size_t checkedBufferSize(int64_t bytesPerRow, int64_t height);

// The bytes of the buffer allocatePixels would make, and its stride, with the same refusals,
// for a decode that checks an image without keeping its pixels.
std::size_t pixelBufferSize(PixelFormat format, int32_t width, int32_t height, int32_t& stride);

// A buffer of height rows, each at least width x bytesPerPixel(format) bytes, aligned to
// kRowAlignment; stride receives the row distance in bytes, which callers must use.
// Indexed, unknown formats, non-positive sizes, sizes past the cap and allocation failures
// throw DecoderMessage "Out of memory". Row padding is left uninitialised. With a budget, the
// buffer's share and `working` bytes more (a decoding library's memory, given back with
// get_deleter().lease.shrinkTo) are taken from it first, waiting for them if need be.
PixelBuffer allocatePixels(PixelFormat format, int32_t width, int32_t height, int32_t& stride,
                           PixelBudget* budget = nullptr, std::size_t working = 0);

// Copies a region of height rows of rowBytes bytes each.
void copyRegion(const uint8_t* source, int32_t sourceStride, uint8_t* destination, int32_t destinationStride,
                std::size_t rowBytes, int32_t height);

// Reorders the three bytes of each pixel in place: new byte i is old byte order[i].
void swapChannels3(uint8_t* pixels, int32_t stride, int32_t width, int32_t height, const int order[3]);

// True only for GreyAlpha and RGBAlpha buffers whose every fourth byte is 255.
bool isFullyOpaque(PixelFormat format, const uint8_t* pixels, int32_t width, int32_t height, int32_t stride);

// Drops the alpha channel: RGBAlpha becomes RGB, anything else Grey (the first byte of each
// 4-byte pixel). Works in place, so that no second buffer (nor a second share of a budget) is
// needed; replaces the stride and returns the new format.
PixelFormat dropOpaqueAlpha(PixelFormat format, PixelBuffer& pixels, int32_t width, int32_t height, int32_t& stride);

}  // namespace kq::image

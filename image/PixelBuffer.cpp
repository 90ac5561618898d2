/*
 * Sizes, allocates and reworks pixel buffers whose rows are padded to kRowAlignment.
 * allocatePixels gets the checked size from pixelBufferSize, takes the budget share, then
 * allocates; the deleter later frees the memory and returns the share. The other functions step
 * from row to row by the stride, since padding may separate the rows. dropOpaqueAlpha packs the
 * pixels without testing their alpha, so isFullyOpaque has to be asked first where the alpha
 * matters.
 */
#include "image/PixelBuffer.h"

#include <cstdlib>
#include <cstring>

#include "image/DecoderMessage.h"
#include "image/PixelMemory.h"

namespace kq::image {

namespace {

constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

[[noreturn]] void outOfMemory() { throw decoder_message::outOfMemory(); }

}  // namespace

// The memory goes first and the share second, so a thread woken by the returned share finds the
// bytes already freed.
void PixelBufferDeleter::operator()(uint8_t* pixels) const {
    freeAligned(pixels);
    lease.shrinkTo(0);
}

std::size_t checkedBufferSize(int64_t bytesPerRow, int64_t height) {
    if (bytesPerRow <= 0 || height <= 0) outOfMemory();
    auto limit = static_cast<uint64_t>(kMaxPixelBufferBytes);
    auto row = static_cast<uint64_t>(bytesPerRow);
    auto rows = static_cast<uint64_t>(height);
    // Dividing the limit instead of multiplying first keeps the test free of overflow. With the
    // cap of 1073741824 bytes, rows of 65536 bytes pass up to a height of 16384.
    if (row > limit || rows > limit / row) outOfMemory();
    return static_cast<std::size_t>(row * rows);
}

std::size_t pixelBufferSize(PixelFormat format, int32_t width, int32_t height, int32_t& stride) {
    int32_t pixelBytes = bytesPerPixel(format);
    if (pixelBytes == 0 || width <= 0 || height <= 0) outOfMemory();
    int64_t rowBytes = int64_t{width} * pixelBytes;
    // Rounds up to a multiple of 64: 100 RGB pixels take 300 bytes, and (300 + 63) / 64 * 64 gives
    // 320.
    int64_t alignedRow = (rowBytes + int64_t{kRowAlignment} - 1) / int64_t{kRowAlignment} * int64_t{kRowAlignment};
    // The stride is an int32; the cap keeps it (and every row offset) far inside that range.
    std::size_t size = checkedBufferSize(alignedRow, height);
    stride = static_cast<int32_t>(alignedRow);
    return size;
}

PixelBuffer allocatePixels(PixelFormat format, int32_t width, int32_t height, int32_t& stride, PixelBudget* budget,
                           std::size_t working) {
    int32_t alignedRow = 0;
    std::size_t size = pixelBufferSize(format, width, height, alignedRow);
    PixelBuffer buffer;
    // The share sits in the deleter before there is memory: if the allocation fails, destroying
    // the buffer still gives it back through the lease.
    if (budget != nullptr) buffer.get_deleter().lease = budget->take(size + working);
    if (size >= kHugePageSize) {
        // A photograph's buffer spans thousands of pages, and faulting each one in costs more
        // than decoding into it; huge pages make that a few dozen faults.
        std::size_t rounded = (size + kHugePageSize - 1) / kHugePageSize * kHugePageSize;
        buffer.reset(static_cast<uint8_t*>(allocateAligned(kHugePageSize, rounded)));
        if (buffer) preferHugePages(buffer.get(), rounded);
    } else {
        buffer.reset(static_cast<uint8_t*>(allocateAligned(kRowAlignment, size)));
    }
    if (!buffer) outOfMemory();
    stride = alignedRow;
    return buffer;
}

void copyRegion(const uint8_t* source, int32_t sourceStride, uint8_t* destination, int32_t destinationStride,
                std::size_t rowBytes, int32_t height) {
    for (int32_t y = 0; y < height; ++y) {
        std::memcpy(destination + std::ptrdiff_t{y} * destinationStride, source + std::ptrdiff_t{y} * sourceStride,
                    rowBytes);
    }
}

void swapChannels3(uint8_t* pixels, int32_t stride, int32_t width, int32_t height, const int order[3]) {
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = pixels + std::ptrdiff_t{y} * stride;
        for (int32_t x = 0; x < width; ++x, pixel += 3) {
            // The copy is needed because pixel[0] is overwritten before the later bytes are
            // picked; order {2, 1, 0} swaps first and third.
            uint8_t old[3] = {pixel[0], pixel[1], pixel[2]};
            pixel[0] = old[order[0]];
            pixel[1] = old[order[1]];
            pixel[2] = old[order[2]];
        }
    }
}

bool isFullyOpaque(PixelFormat format, const uint8_t* pixels, int32_t width, int32_t height, int32_t stride) {
    if (!pixels || (format != PixelFormat::GreyAlpha && format != PixelFormat::RGBAlpha)) return false;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* pixel = pixels + std::ptrdiff_t{y} * stride;
        for (int32_t x = 0; x < width; ++x, pixel += 4) {
            if (pixel[3] != 255) return false;
        }
    }
    return true;
}

PixelFormat dropOpaqueAlpha(PixelFormat format, PixelBuffer& pixels, int32_t width, int32_t height, int32_t& stride) {
    if (!pixels) return format;
    PixelFormat target = format == PixelFormat::RGBAlpha ? PixelFormat::RGB : PixelFormat::Grey;
    int32_t channels = bytesPerPixel(target);
    int64_t rowBytes = int64_t{width} * channels;
    auto newStride =
        static_cast<int32_t>((rowBytes + int64_t{kRowAlignment} - 1) / int64_t{kRowAlignment} * int64_t{kRowAlignment});
    // Every byte is written at or before the place it is read from, and after it was read.
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* from = pixels.get() + std::ptrdiff_t{y} * stride;
        uint8_t* to = pixels.get() + std::ptrdiff_t{y} * newStride;
        for (int32_t x = 0; x < width; ++x, from += 4, to += channels) {
            // Source and target can overlap, which memcpy does not allow: the second RGB pixel of
            // the first row moves from bytes 4 to 6 to bytes 3 to 5.
            std::memmove(to, from, static_cast<std::size_t>(channels));
        }
    }
    stride = newStride;
    return target;
}

}  // namespace kq::image

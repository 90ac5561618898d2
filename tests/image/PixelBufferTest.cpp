/*
 * Exercises the pixel memory helpers on small hand-built images: allocation with aligned rows, the
 * size cap, the alpha test, dropping alpha in place, channel reordering, and the budget that
 * limits how much memory is held at once. Stride is an output of allocatePixels and both input and
 * output of dropOpaqueAlpha, so the checks address pixels through the value last written there.
 * Failures arrive as DecoderMessage, whose text failureOf turns into a string to compare. The
 * budget test adds a second thread, because a request that doesn't fit has to wait.
 */
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "image/DecoderMessage.h"
#include "image/PixelBudget.h"
#include "image/PixelBuffer.h"

namespace kq::image {
namespace {

// Gives an empty string when the call returns normally, so comparing with a message also fails if
// nothing was thrown. Exceptions of other types pass through and fail the test by themselves.
std::string failureOf(auto&& call) {
    try {
        call();
    } catch (const DecoderMessage& message) {
        return message.text();
    }
    return "";
}

TEST(PixelBuffer, RowsAreAlignedAndWideEnoughForEachFormat) {
    // GreyAlpha counts four bytes, not two, because its pixels are stored as grey, grey, grey,
    // alpha.
    const std::pair<PixelFormat, int> formats[] = {{PixelFormat::Grey, 1},
                                                   {PixelFormat::RGB, 3},
                                                   {PixelFormat::GreyAlpha, 4},
                                                   {PixelFormat::RGBAlpha, 4},
                                                   {PixelFormat::CMYK, 4}};
    for (auto [format, channels] : formats) {
        for (int32_t width : {1, 21, 64, 65}) {
            int32_t stride = 0;
            PixelBuffer buffer = allocatePixels(format, width, 3, stride);
            ASSERT_NE(buffer, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % kRowAlignment, 0u);
            EXPECT_EQ(stride % static_cast<int32_t>(kRowAlignment), 0);
            EXPECT_GE(stride, width * channels);
            // Together with the lower bound this fixes the stride: padding is less than one
            // alignment unit, and a row that is already a multiple gets none.
            EXPECT_LT(stride, width * channels + static_cast<int32_t>(kRowAlignment));
            std::memset(buffer.get(), 0xAB, static_cast<std::size_t>(stride) * 3);  // all rows writable
        }
    }
}

TEST(PixelBuffer, LargeBuffersAreWholeAndAligned) {
    int32_t stride = 0;
    PixelBuffer buffer = allocatePixels(PixelFormat::RGB, 3001, 1000, stride);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.get()) % kRowAlignment, 0u);
    // 3001 pixels of 3 bytes are 9003 bytes, so each row carries 21 bytes of padding.
    EXPECT_EQ(stride, 9024);
    std::memset(buffer.get(), 0x5A, static_cast<std::size_t>(stride) * 1000);
    EXPECT_EQ(buffer.get()[static_cast<std::size_t>(stride) * 1000 - 1], 0x5A);
}

TEST(PixelBuffer, ImpossibleRequestsFailAsOutOfMemory) {
    int32_t stride = 0;
    // The sizes fail for different reasons: formats that have no direct pixels, empty or negative
    // sides, and products that are too large. CMYK at 16384 x 16385 has rows of 65536 bytes and is
    // just one row over the 2^30 byte cap. In the last entry the row size alone overflows 32 bits.
    const std::tuple<PixelFormat, int32_t, int32_t> requests[] = {
        {PixelFormat::Indexed, 10, 10},
        {static_cast<PixelFormat>(7), 10, 10},
        {PixelFormat::Grey, 0, 10},
        {PixelFormat::RGB, 10, -1},
        {PixelFormat::Grey, 65535, 65535},
        {PixelFormat::CMYK, 16384, 16385},
        {PixelFormat::RGB, 0x7FFFFFFF, 0x7FFFFFFF},
    };
    for (auto [format, width, height] : requests) {
        // The init-captures make ordinary variables of the structured bindings, since not every
        // compiler lets a lambda capture those directly.
        EXPECT_EQ(failureOf([&, format = format, width = width, height = height] {
                      allocatePixels(format, width, height, stride);
                  }),
                  "Out of memory")
            << static_cast<int>(format) << " " << width << "x" << height;
    }
}

TEST(PixelBuffer, CapIsInclusive) {
    // 2^15 x 2^15 is 2^30 bytes, exactly the cap, and is accepted; one more row of 32768 bytes is
    // refused. The 2^40 row checks that a width beyond 32 bits isn't cut down to something that
    // fits.
    EXPECT_EQ(checkedBufferSize(1 << 15, 1 << 15), kMaxPixelBufferBytes);
    EXPECT_EQ(failureOf([] { checkedBufferSize(1 << 15, (1 << 15) + 1); }), "Out of memory");
    EXPECT_EQ(failureOf([] { checkedBufferSize(int64_t{1} << 40, 1); }), "Out of memory");
}

// A 2 x 2 image of 4-byte pixels with the given alpha bytes; the other bytes are 10 + index.
struct AlphaImage {
    PixelBuffer pixels;
    int32_t stride = 0;
};

// The alphas go row by row and must number at least four, as the index isn't checked. Pixel (1, 1)
// has index 3, so its colour bytes are 19, 20 and 21.
AlphaImage alphaImage(PixelFormat format, std::vector<uint8_t> alphas) {
    AlphaImage image;
    image.pixels = allocatePixels(format, 2, 2, image.stride);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            uint8_t* pixel = image.pixels.get() + y * image.stride + x * 4;
            for (int c = 0; c < 3; ++c) pixel[c] = static_cast<uint8_t>(10 + (y * 2 + x) * 3 + c);
            pixel[3] = alphas[static_cast<std::size_t>(y * 2 + x)];
        }
    }
    return image;
}

TEST(PixelBuffer, OpaqueOnlyWhenEveryAlphaIs255) {
    auto opaque = alphaImage(PixelFormat::RGBAlpha, {255, 255, 255, 255});
    // Only the very last pixel differs, and by one, so a scan that stops early or tolerates
    // near-opaque values is caught.
    auto lastPixel = alphaImage(PixelFormat::RGBAlpha, {255, 255, 255, 254});
    EXPECT_TRUE(isFullyOpaque(PixelFormat::RGBAlpha, opaque.pixels.get(), 2, 2, opaque.stride));
    EXPECT_TRUE(isFullyOpaque(PixelFormat::GreyAlpha, opaque.pixels.get(), 2, 2, opaque.stride));
    EXPECT_FALSE(isFullyOpaque(PixelFormat::RGBAlpha, lastPixel.pixels.get(), 2, 2, lastPixel.stride));
    // The fourth CMYK byte is ink rather than alpha, so 255 there must not count as opaque. Null
    // pixels also give false instead of being read.
    EXPECT_FALSE(isFullyOpaque(PixelFormat::CMYK, opaque.pixels.get(), 2, 2, opaque.stride));
    EXPECT_FALSE(isFullyOpaque(PixelFormat::RGBAlpha, nullptr, 2, 2, opaque.stride));
}

TEST(PixelBuffer, DroppingAlphaInPlaceKeepsEveryPixel) {
    // Wide enough that the narrower rows start well before the old ones end.
    for (PixelFormat format : {PixelFormat::RGBAlpha, PixelFormat::GreyAlpha}) {
        const int32_t width = 300;
        const int32_t height = 7;
        int32_t stride = 0;
        PixelBuffer pixels = allocatePixels(format, width, height, stride);
        // Values wrap at 256, but neighbouring pixels, rows and channels still differ, so a shift
        // by one of them shows up.
        auto sample = [](int32_t x, int32_t y, int c) { return static_cast<uint8_t>(x * 7 + y * 31 + c * 3); };
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* pixel = pixels.get() + std::ptrdiff_t{y} * stride + 4 * x;
                for (int c = 0; c < 3; ++c) pixel[c] = sample(x, y, c);
                pixel[3] = 255;
            }
        }
        const uint8_t* before = pixels.get();
        // Rows shrink from 1200 bytes to 900 for RGB or 300 for grey, and the stride is rewritten
        // to match. New row 1 therefore lands on top of old row 0, which must have been read by
        // then.
        PixelFormat target = dropOpaqueAlpha(format, pixels, width, height, stride);
        // The pointer must not change: the pixels are compacted inside the same allocation.
        EXPECT_EQ(pixels.get(), before);
        int channels = bytesPerPixel(target);
        EXPECT_EQ(stride % static_cast<int32_t>(kRowAlignment), 0);
        EXPECT_GE(stride, width * channels);
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                for (int c = 0; c < channels; ++c) {
                    ASSERT_EQ(pixels.get()[std::ptrdiff_t{y} * stride + channels * x + c], sample(x, y, c))
                        << x << "," << y << "," << c;
                }
            }
        }
    }
}

TEST(PixelBudget, SharesAreHeldUntilTheirBuffersGoAndOthersWaitForThem) {
    PixelBudget budget(std::size_t{4} << 20);
    int32_t stride = 0;
    // 1024 x 1024 grey pixels take 1 MiB, and the last argument asks for 1 MiB of working space on
    // top, hence the peak of 2 MiB.
    PixelBuffer first = allocatePixels(PixelFormat::Grey, 1024, 1024, stride, &budget, std::size_t{1} << 20);
    EXPECT_EQ(budget.peak(), std::size_t{2} << 20);
    // The working part goes back on request; the pixels' part stays with the buffer.
    first.get_deleter().lease.shrinkTo(std::size_t{1} << 20);
    PixelBuffer second = allocatePixels(PixelFormat::Grey, 1024, 2048, stride, &budget);
    // 1 MiB still held by the first buffer plus 2 MiB for the second. Had the working part not
    // been returned, the peak would be 4 MiB.
    EXPECT_EQ(budget.peak(), std::size_t{3} << 20);

    std::atomic<bool> taken{false};
    // With 3 of 4 MiB taken, another 2 MiB can't be granted, so the allocation blocks in this
    // thread. The lambda writes the shared stride, which the main thread leaves alone until the
    // join.
    std::thread waiting([&] {
        PixelBuffer third = allocatePixels(PixelFormat::Grey, 1024, 2048, stride, &budget);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // EXPECT rather than ASSERT matters here: returning early would destroy a joinable thread,
    // which terminates the process.
    EXPECT_FALSE(taken) << "taken beyond the budget";
    // Must come before the join, or the waiting thread would never get its share and the test
    // would hang.
    second.reset();  // gives its share back with its memory
    waiting.join();
    EXPECT_TRUE(taken);
    EXPECT_LE(budget.peak(), budget.total());
    // More than the whole budget can never be had.
    EXPECT_EQ(failureOf([&] { budget.take(budget.total() + 1); }), "Out of memory");
}

TEST(PixelBuffer, DropOpaqueAlphaKeepsColourChannels) {
    auto rgba = alphaImage(PixelFormat::RGBAlpha, {255, 255, 255, 255});
    // A copy is passed because the call overwrites it with the new, narrower stride.
    int32_t stride = rgba.stride;
    EXPECT_EQ(dropOpaqueAlpha(PixelFormat::RGBAlpha, rgba.pixels, 2, 2, stride), PixelFormat::RGB);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(rgba.pixels.get()[y * stride + x * 3 + c], 10 + (y * 2 + x) * 3 + c);
            }
        }
    }

    auto greyAlpha = alphaImage(PixelFormat::GreyAlpha, {255, 255, 255, 255});
    stride = greyAlpha.stride;
    EXPECT_EQ(dropOpaqueAlpha(PixelFormat::GreyAlpha, greyAlpha.pixels, 2, 2, stride), PixelFormat::Grey);
    // Grey keeps the first byte of each old pixel: 10, 13, 16 and 19 are the values at indexes 0,
    // 3, 6 and 9.
    EXPECT_EQ(greyAlpha.pixels.get()[0], 10);
    EXPECT_EQ(greyAlpha.pixels.get()[1], 13);
    EXPECT_EQ(greyAlpha.pixels.get()[stride], 16);
    EXPECT_EQ(greyAlpha.pixels.get()[stride + 1], 19);
}

TEST(PixelBuffer, SwapChannelsReordersEachPixel) {
    int32_t stride = 0;
    PixelBuffer buffer = allocatePixels(PixelFormat::RGB, 2, 2, stride);
    for (int y = 0; y < 2; ++y) {
        // The bytes count up over both rows, 0 to 5 and then 6 to 11, skipping the padding between
        // them. A swap that ignored the stride would leave the second row wrong.
        for (int i = 0; i < 6; ++i) buffer.get()[y * stride + i] = static_cast<uint8_t>(y * 6 + i);
    }
    const int bgr[3] = {2, 1, 0};
    swapChannels3(buffer.get(), stride, 2, 2, bgr);
    EXPECT_EQ(std::vector<uint8_t>(buffer.get(), buffer.get() + 6), (std::vector<uint8_t>{2, 1, 0, 5, 4, 3}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.get() + stride, buffer.get() + stride + 6),
              (std::vector<uint8_t>{8, 7, 6, 11, 10, 9}));
}

}  // namespace
}  // namespace kq::image

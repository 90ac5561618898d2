/*
 * Writes small TIFF files in memory, decodes them and compares formats, pixels and error texts
 * with values worked out by hand. Most inputs come from page, which fills in one directory's worth
 * of settings, and makeTiff, which turns one or more pages into a file. A large part concerns
 * alpha, because colours are divided by it and rounding becomes visible. The final tests patch a
 * file to declare a huge size and watch the temporary folder, so they look at side effects as well
 * as results.
 */
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tiffio.h>

#include "CodecFixtures.h"
#include "common/Exception.h"
#include "common/MemoryInputStream.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"
#include "support/ScratchDir.h"

namespace kq::test {
namespace {

// Samples are interleaved, width x height x samplesPerPixel bytes in all. extraSamples says what
// the samples beyond the colour ones mean; without an entry there, a fourth RGB sample isn't
// declared as alpha.
TiffPage page(int width, int height, uint16_t samplesPerPixel, uint16_t photometric, Bytes samples,
              std::vector<uint16_t> extraSamples = {}) {
    TiffPage result;
    result.width = width;
    result.height = height;
    result.samplesPerPixel = samplesPerPixel;
    result.photometric = photometric;
    result.samples = std::move(samples);
    result.extraSamples = std::move(extraSamples);
    return result;
}

TEST(TiffDecodeTest, ThreeSampleRgbGivesRgb) {
    Bytes samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    Decoded decoded = decode(makeTiff({page(2, 2, 3, PHOTOMETRIC_RGB, samples)}), image::DecodeTIFF);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(decoded.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(decoded.image->bitsPerComponent(), 8);
    EXPECT_EQ(decoded.image->width(), 2);
    EXPECT_EQ(decoded.image->height(), 2);
    EXPECT_EQ(pixelAt(*decoded.image, 0, 0), (Bytes{1, 2, 3}));
    EXPECT_EQ(pixelAt(*decoded.image, 1, 1), (Bytes{10, 11, 12}));
}

TEST(TiffDecodeTest, UnassociatedAlphaComesBackWithinRoundingOfTheFile) {
    Bytes samples = {200, 100, 50, 128, 90, 90, 90, 0, 7, 8, 9, 255};
    Decoded decoded =
        decode(makeTiff({page(3, 1, 4, PHOTOMETRIC_RGB, samples, {EXTRASAMPLE_UNASSALPHA})}), image::DecodeTIFF);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(decoded.image->pixelFormat(), image::PixelFormat::RGBAlpha);
    Bytes translucent = pixelAt(*decoded.image, 0, 0);
    // Colours are multiplied by alpha and divided again on the way, which can cost one step: 200
    // at alpha 128 becomes about 100, and 100 x 255 / 128 gives 199.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(translucent[c], samples[c], 1) << "channel " << c;
    EXPECT_EQ(translucent[3], 128);
    // Only alpha is compared, because colour multiplied by an alpha of 0 can't be recovered.
    EXPECT_EQ(pixelAt(*decoded.image, 1, 0)[3], 0);
    EXPECT_EQ(pixelAt(*decoded.image, 2, 0), (Bytes{7, 8, 9, 255}));
}

TEST(TiffDecodeTest, AssociatedAlphaIsDividedOutAndSaturates) {
    // The last pixel claims more colour than its alpha allows.
    Bytes samples = {100, 50, 25, 128, 200, 10, 10, 100};
    Decoded decoded =
        decode(makeTiff({page(2, 1, 4, PHOTOMETRIC_RGB, samples, {EXTRASAMPLE_ASSOCALPHA})}), image::DecodeTIFF);
    ASSERT_TRUE(decoded.image) << decoded.error;
    // Division truncates: 50 x 255 / 128 is 99.6 and gives 99, and 25 gives 49 from 49.8.
    EXPECT_EQ(pixelAt(*decoded.image, 0, 0), (Bytes{199, 99, 49, 128}));
    // 200 x 255 / 100 would be 510 and is held at 255 instead of wrapping; 10 gives 25 from 25.5.
    EXPECT_EQ(pixelAt(*decoded.image, 1, 0), (Bytes{255, 25, 25, 100}));
}

TEST(TiffDecodeTest, FullyOpaqueAlphaIsDropped) {
    Bytes rgba = {1, 2, 3, 255, 4, 5, 6, 255};
    Decoded rgb = decode(makeTiff({page(2, 1, 4, PHOTOMETRIC_RGB, rgba, {EXTRASAMPLE_UNASSALPHA})}), image::DecodeTIFF);
    ASSERT_TRUE(rgb.image) << rgb.error;
    EXPECT_EQ(rgb.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(pixelAt(*rgb.image, 1, 0), (Bytes{4, 5, 6}));

    // The grey variant ends with one byte per pixel, though its alpha form has four.
    Decoded grey =
        decode(makeTiff({page(2, 1, 2, PHOTOMETRIC_MINISBLACK, {30, 255, 40, 255}, {EXTRASAMPLE_UNASSALPHA})}),
               image::DecodeTIFF);
    ASSERT_TRUE(grey.image) << grey.error;
    EXPECT_EQ(grey.image->pixelFormat(), image::PixelFormat::Grey);
    EXPECT_EQ(pixelAt(*grey.image, 1, 0), Bytes{40});
}

TEST(TiffDecodeTest, GreyLayouts) {
    Decoded grey = decode(makeTiff({page(3, 1, 1, PHOTOMETRIC_MINISBLACK, {0, 77, 255})}), image::DecodeTIFF);
    ASSERT_TRUE(grey.image) << grey.error;
    EXPECT_EQ(grey.image->pixelFormat(), image::PixelFormat::Grey);
    EXPECT_EQ(pixelAt(*grey.image, 1, 0), Bytes{77});

    Decoded white = decode(makeTiff({page(2, 1, 1, PHOTOMETRIC_MINISWHITE, {0, 200})}), image::DecodeTIFF);
    ASSERT_TRUE(white.image) << white.error;
    // In a white-is-zero file the values are inverted, so 0 becomes 255 and 200 becomes 55.
    EXPECT_EQ(pixelAt(*white.image, 0, 0), Bytes{255});
    EXPECT_EQ(pixelAt(*white.image, 1, 0), Bytes{55});

    Decoded alpha =
        decode(makeTiff({page(2, 1, 2, PHOTOMETRIC_MINISBLACK, {100, 128, 60, 0}, {EXTRASAMPLE_ASSOCALPHA})}),
               image::DecodeTIFF);
    ASSERT_TRUE(alpha.image) << alpha.error;
    EXPECT_EQ(alpha.image->pixelFormat(), image::PixelFormat::GreyAlpha);
    // Grey with associated alpha is divided out like colour, 100 x 255 / 128 = 199, and then
    // repeated in three channels.
    EXPECT_EQ(pixelAt(*alpha.image, 0, 0), (Bytes{199, 199, 199, 128}));
    EXPECT_EQ(pixelAt(*alpha.image, 1, 0)[3], 0);
}

TEST(TiffDecodeTest, TwoPageFileDecodesItsFirstPageOnly) {
    // The second page differs in size, format and content, so picking up any property from it
    // would show.
    Bytes tiff = makeTiff(
        {page(2, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6}), page(3, 3, 1, PHOTOMETRIC_MINISBLACK, Bytes(9, 42))});
    Decoded decoded = decode(tiff, image::DecodeTIFF);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(decoded.image->width(), 2);
    EXPECT_EQ(decoded.image->height(), 1);
    EXPECT_EQ(decoded.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(pixelAt(*decoded.image, 1, 0), (Bytes{4, 5, 6}));
}

TEST(TiffDecodeTest, IccProfileIsKept) {
    TiffPage withProfile = page(1, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3});
    // The zero in the middle makes sure the profile is copied by its size and not as a C string.
    withProfile.iccProfile = {'a', 'c', 's', 'p', 0, 1, 2, 3, 4};
    Decoded decoded = decode(makeTiff({withProfile}), image::DecodeTIFF);
    ASSERT_TRUE(decoded.image) << decoded.error;
    ASSERT_EQ(decoded.image->iccProfileSize(), withProfile.iccProfile.size());
    EXPECT_EQ(Bytes(decoded.image->iccProfile(), decoded.image->iccProfile() + decoded.image->iccProfileSize()),
              withProfile.iccProfile);
}

TEST(TiffDecodeTest, LayoutsWithoutAHandlerFail) {
    // A valid little-endian header whose first directory offset is 0x7FFFFFFF, far beyond the
    // eight bytes there are.
    Bytes notTiff = {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"cmyk", makeTiff({page(1, 1, 4, PHOTOMETRIC_SEPARATED, {1, 2, 3, 4})})},
        {"rgbWithTwoExtraSamples", makeTiff({page(1, 1, 5, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5},
                                                  {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED})})},
        {"rgbWithUnspecifiedExtraSample",
         makeTiff({page(1, 1, 4, PHOTOMETRIC_RGB, {1, 2, 3, 4}, {EXTRASAMPLE_UNSPECIFIED})})},
        {"greyWithTwoSamplesNoAlpha",
         makeTiff({page(1, 1, 2, PHOTOMETRIC_MINISBLACK, {1, 2}, {EXTRASAMPLE_UNSPECIFIED})})},
        {"badFirstDirectory", notTiff},
        {"empty", {}},
    };
    // Files that can't be opened and layouts that can't be handled share one message, so callers
    // can't tell them apart by the text.
    for (const Case& c : cases) EXPECT_EQ(decode(c.bytes, image::DecodeTIFF).error, "TIFF read failed") << c.name;
}

// Rewrites the value of a short or long tag of the first directory of a little-endian TIFF.
void setTag(Bytes& tiff, uint16_t tag, uint32_t value) {
    auto le16 = [&](std::size_t at) { return static_cast<uint16_t>(tiff[at] | tiff[at + 1] << 8); };
    uint32_t directory = 0;
    // Bytes 4 to 7 of the header hold the offset of the first directory. Copying them straight
    // into an integer relies on a little-endian machine as well as a little-endian file.
    std::memcpy(&directory, tiff.data() + 4, 4);
    for (uint16_t i = 0, count = le16(directory); i < count; ++i) {
        // A directory starts with a 2-byte entry count, followed by entries of 12 bytes: tag,
        // type, count and value.
        std::size_t entry = directory + 2 + 12u * i;
        if (le16(entry) != tag) continue;
        // Type 4 is a 32-bit long. Setting the type along with the value matters because an entry
        // written as a short would have only two of the four value bytes read.
        const uint8_t longTypeAndCountOne[6] = {4, 0, 1, 0, 0, 0};
        std::memcpy(tiff.data() + entry + 2, longTypeAndCountOne, 6);
        std::memcpy(tiff.data() + entry + 8, &value, 4);
        return;
    }
    // Without this the caller would go on with an unchanged file and test something else.
    throw std::runtime_error("tag not in the fixture");
}

TEST(TiffDecodeTest, DeclaredSizeBeyondTheCapFailsWithoutTouchingMemory) {
    // 12000 x 12000 in one strip that holds only the first row: libtiff reads that row and
    // goes on past the missing ones, and the raster and the pixel buffer would take more than
    // the cap between them.
    Bytes tiff = makeTiff({page(12000, 1, 3, PHOTOMETRIC_RGB, Bytes(36000, 7))});
    // setTag understands only the little-endian form, which begins with "II".
    ASSERT_EQ(tiff[0], 'I');
    // Both tags change together, so that the single strip in the file still covers the whole
    // declared height.
    for (uint16_t tag : {TIFFTAG_IMAGELENGTH, TIFFTAG_ROWSPERSTRIP}) setTag(tiff, tag, 12000);
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(decode(tiff, image::DecodeTIFF).error, "TIFF read failed");
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // A raster of 12000 x 12000 pixels at four bytes each is 576,000,000 bytes, about 549 MiB, so
    // filling it would break this bound clearly.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L * 1024) << "peak memory grew by more than 256 MiB";
}

TEST(TiffDecodeTest, TemporaryFilesAreGoneAfterSuccessAndFailure) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& folder = scratch.tmpdir();

    Bytes good = makeTiff({page(1, 1, 3, PHOTOMETRIC_RGB, {1, 2, 3})});
    // Shows that building the fixture left nothing in the folder, so files found at the end could
    // not be blamed on the first makeTiff call.
    ASSERT_TRUE(std::filesystem::is_empty(folder));
    Bytes bad = makeTiff({page(1, 1, 4, PHOTOMETRIC_SEPARATED, {1, 2, 3, 4})});
    MemoryInputStream goodStream(good.data(), good.size());
    image::RasterImage image(goodStream, image::DecodeTIFF, image::decoders::kAll, false);
    EXPECT_EQ(image.image().width(), 1);
    MemoryInputStream badStream(bad.data(), bad.size());
    EXPECT_THROW(image::RasterImage(badStream, image::DecodeTIFF, image::decoders::kAll, false), RasterImageException);
    // The successfully decoded image is still alive here, so its temporary copy has to be gone
    // once construction ends and not only when the handle is destroyed.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace kq::test

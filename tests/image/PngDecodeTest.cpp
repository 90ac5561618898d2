/*
 * Builds PNG files in memory, damages or extends some of them at chunk level, and checks what the
 * decoder makes of them. Plain decoding goes through decode, which hands back either an image or
 * an error text, while the tests that construct RasterImage also cover the chunk scan and the tag
 * payload it exposes. Expected pixels are written out by hand from the fixture rows. The last
 * tests turn to hostile lengths and failing streams, where memory use and the kind of exception
 * matter rather than pixels.
 */
#include <cstring>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include "CodecFixtures.h"
#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/MemoryInputStream.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"

namespace kq::test {
namespace {

using ::testing::ElementsAre;

// PNG stores 16-bit samples with the high byte first, so 0x1234 becomes 0x12, 0x34.
Bytes be16(uint16_t value) { return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The first pixel's alpha is fixed at 0xFFFF, so secondAlpha alone decides whether the image is
// fully opaque.
PngFixture rgba16(uint16_t secondAlpha) {
    PngFixture fixture;
    fixture.width = 2;
    fixture.height = 1;
    fixture.bitDepth = 16;
    fixture.colourType = PNG_COLOR_TYPE_RGB_ALPHA;
    fixture.rows = {concat({be16(0x1234), be16(0x5678), be16(0x9ABC), be16(0xFFFF), be16(0xFE01), be16(0x0102),
                            be16(0x0304), be16(secondAlpha)})};
    return fixture;
}

PngFixture smallRgb() {
    PngFixture fixture;
    fixture.width = 3;
    fixture.height = 2;
    fixture.colourType = PNG_COLOR_TYPE_RGB;
    fixture.rows = {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 11, 12, 13, 14, 15, 16, 17, 18}};
    return fixture;
}

TEST(PngDecodeTest, SixteenBitRgbaKeepsHighBytesAndDropsAlphaOnlyWhenOpaque) {
    Decoded opaque = decode(makePng(rgba16(0xFFFF)), image::DecodePNG);
    ASSERT_TRUE(opaque.image) << opaque.error;
    EXPECT_EQ(opaque.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(opaque.image->bitsPerComponent(), 8);
    EXPECT_EQ(pixelAt(*opaque.image, 0, 0), (Bytes{0x12, 0x56, 0x9A}));
    // Tells taking the high byte from rescaling: 0xFE01 is 65025, which scaled to 8 bits would
    // give 253 (0xFD), while its high byte is 0xFE.
    EXPECT_EQ(pixelAt(*opaque.image, 1, 0), (Bytes{0xFE, 0x01, 0x03}));

    Decoded translucent = decode(makePng(rgba16(0x8000)), image::DecodePNG);
    ASSERT_TRUE(translucent.image) << translucent.error;
    EXPECT_EQ(translucent.image->pixelFormat(), image::PixelFormat::RGBAlpha);
    // One translucent pixel is enough to keep the alpha channel for the whole image; 0x8000 is
    // reduced to 0x80 like the colours.
    EXPECT_EQ(pixelAt(*translucent.image, 1, 0), (Bytes{0xFE, 0x01, 0x03, 0x80}));
}

TEST(PngDecodeTest, LowBitGreyWithTransparentValueBecomesGreyAlpha) {
    PngFixture fixture;
    fixture.width = 4;
    fixture.height = 1;
    fixture.bitDepth = 2;
    fixture.colourType = PNG_COLOR_TYPE_GRAY;
    fixture.hasColourKey = true;
    fixture.keyGrey = 1;
    // Four 2-bit pixels share the byte, the leftmost in the highest bits.
    fixture.rows = {{0b00011011}};  // grey values 0, 1, 2, 3
    Decoded decoded = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(decoded.image) << decoded.error;
    const image::FastImage& image = *decoded.image;
    EXPECT_EQ(image.pixelFormat(), image::PixelFormat::GreyAlpha);
    // The depth reported is that of the file, although the pixels have been widened to 8 bits per
    // channel.
    EXPECT_EQ(image.bitsPerComponent(), 2);
    // The key has been turned into alpha, so reporting it as well would apply the transparency
    // twice.
    EXPECT_FALSE(image.hasColourKey());
    EXPECT_GE(image.stride(), 16);
    EXPECT_EQ(pixelAt(image, 0, 0), (Bytes{0x00, 0x00, 0x00, 0xFF}));
    // Grey 1 of 0 to 3 widens to 1 x 85 = 0x55, and because it equals the key its alpha is 0. The
    // other values get alpha 255.
    EXPECT_EQ(pixelAt(image, 1, 0), (Bytes{0x55, 0x55, 0x55, 0x00}));
    EXPECT_EQ(pixelAt(image, 3, 0), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// At 8 bits the key is passed on beside the pixels instead of becoming alpha, so the format stays
// Grey or RGB and no fourth channel is needed.
TEST(PngDecodeTest, EightBitTransparentColourStaysAColourKey) {
    PngFixture grey;
    grey.width = 2;
    grey.height = 1;
    grey.colourType = PNG_COLOR_TYPE_GRAY;
    grey.hasColourKey = true;
    grey.keyGrey = 7;
    grey.rows = {{7, 9}};
    Decoded greyImage = decode(makePng(grey), image::DecodePNG);
    ASSERT_TRUE(greyImage.image) << greyImage.error;
    EXPECT_EQ(greyImage.image->pixelFormat(), image::PixelFormat::Grey);
    EXPECT_TRUE(greyImage.image->hasColourKey());
    // A grey key sits in slot 3; slots 0 to 2 hold the red, green and blue of an RGB key, as
    // checked further down.
    EXPECT_EQ(greyImage.image->colourKey()[3], 7);
    EXPECT_EQ(pixelAt(*greyImage.image, 1, 0), Bytes{9});

    PngFixture rgb = smallRgb();
    rgb.hasColourKey = true;
    rgb.keyRed = 4;
    rgb.keyGreen = 5;
    rgb.keyBlue = 6;
    Decoded rgbImage = decode(makePng(rgb), image::DecodePNG);
    ASSERT_TRUE(rgbImage.image) << rgbImage.error;
    EXPECT_EQ(rgbImage.image->pixelFormat(), image::PixelFormat::RGB);
    ASSERT_TRUE(rgbImage.image->hasColourKey());
    EXPECT_THAT(Bytes(rgbImage.image->colourKey(), rgbImage.image->colourKey() + 3), ElementsAre(4, 5, 6));
}

// A transparent colour in a 16-bit RGB file is neither kept as a key nor turned into alpha;
// decoding stops with a message of its own.
TEST(PngDecodeTest, SixteenBitWithTransparentColourIsRefused) {
    PngFixture fixture;
    fixture.width = 1;
    fixture.height = 1;
    fixture.bitDepth = 16;
    fixture.colourType = PNG_COLOR_TYPE_RGB;
    fixture.hasColourKey = true;
    fixture.rows = {concat({be16(1), be16(2), be16(3)})};
    EXPECT_EQ(decode(makePng(fixture), image::DecodePNG).error, "Can't handle 16-bit PNG with simple transparency");
}

TEST(PngDecodeTest, PaletteImageGivesOneIndexPerPixelAndFourBytePaletteEntries) {
    PngFixture fixture;
    fixture.width = 3;
    fixture.height = 2;
    fixture.bitDepth = 4;
    fixture.colourType = PNG_COLOR_TYPE_PALETTE;
    fixture.palette = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    // Each row has three 4-bit indexes, high half first, so the low half of its second byte is
    // only filler: 0x20, 0x10 reads as 2, 0, 1.
    fixture.rows = {{0x20, 0x10}, {0x01, 0x20}};
    Decoded plain = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(plain.image) << plain.error;
    const image::FastImage& image = *plain.image;
    EXPECT_EQ(image.pixelFormat(), image::PixelFormat::Indexed);
    EXPECT_EQ(image.bitsPerComponent(), 4);
    // Index rows are packed at one byte per pixel without alignment padding, which is why six
    // bytes can be read straight through below.
    EXPECT_EQ(image.stride(), 3);
    EXPECT_EQ(image.pixels(), nullptr);
    EXPECT_THAT(Bytes(image.indexBuffer(), image.indexBuffer() + 6), ElementsAre(2, 0, 1, 0, 1, 2));
    ASSERT_EQ(image.paletteSize(), 3);
    EXPECT_FALSE(image.paletteHasAlpha());
    EXPECT_THAT(Bytes(image.palette(), image.palette() + 12),
                ElementsAre(10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255));

    // Fewer alpha values than palette entries are allowed: the third entry has none and must come
    // out as 255.
    fixture.paletteAlpha = {0, 128};
    Decoded transparent = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(transparent.image) << transparent.error;
    EXPECT_TRUE(transparent.image->paletteHasAlpha());
    const uint8_t* palette = transparent.image->palette();
    EXPECT_THAT((Bytes{palette[3], palette[7], palette[11]}), ElementsAre(0, 128, 255));
}

TEST(PngDecodeTest, GreyAlphaIsStoredAsGreyGreyGreyAlpha) {
    PngFixture fixture;
    fixture.width = 2;
    fixture.height = 1;
    fixture.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
    fixture.rows = {{10, 0, 20, 255}};
    Decoded decoded = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(decoded.image->pixelFormat(), image::PixelFormat::GreyAlpha);
    EXPECT_EQ(pixelAt(*decoded.image, 0, 0), (Bytes{10, 10, 10, 0}));
    EXPECT_EQ(pixelAt(*decoded.image, 1, 0), (Bytes{20, 20, 20, 255}));

    // The same layout with both alphas at 255 loses its alpha and goes down from four bytes per
    // pixel to one.
    fixture.rows = {{10, 255, 20, 255}};
    Decoded opaque = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(opaque.image) << opaque.error;
    EXPECT_EQ(opaque.image->pixelFormat(), image::PixelFormat::Grey);
    EXPECT_EQ(pixelAt(*opaque.image, 1, 0), Bytes{20});
}

TEST(PngDecodeTest, InterlacedImageDecodesLikeItsPlainTwin) {
    PngFixture fixture;
    // 11 x 9 is a little more than one 8 x 8 interlace block in both directions, so the passes
    // also have to deal with partial blocks at the right and bottom edges.
    fixture.width = 11;
    fixture.height = 9;
    fixture.colourType = PNG_COLOR_TYPE_RGB;
    // Here i counts bytes in the row, not pixels: pixel 10 starts at i = 30.
    auto sample = [](int i, int y) { return static_cast<uint8_t>(i * 7 + y * 31); };
    for (int y = 0; y < fixture.height; ++y) {
        Bytes row;
        for (int i = 0; i < fixture.width * 3; ++i) row.push_back(sample(i, y));
        fixture.rows.push_back(row);
    }
    Decoded plain = decode(makePng(fixture), image::DecodePNG);
    fixture.interlaced = true;
    Decoded interlaced = decode(makePng(fixture), image::DecodePNG);
    ASSERT_TRUE(plain.image && interlaced.image);
    for (int y = 0; y < fixture.height; ++y) {
        for (int x = 0; x < fixture.width; ++x) {
            ASSERT_EQ(pixelAt(*interlaced.image, x, y), pixelAt(*plain.image, x, y)) << x << "," << y;
        }
    }
    // Checks one pixel against the source formula, as both images could otherwise be wrong in the
    // same way and still agree.
    EXPECT_EQ(pixelAt(*plain.image, 10, 8), (Bytes{sample(30, 8), sample(31, 8), sample(32, 8)}));
}

// The chunks are spliced in the order listed, and expected is the payload that must be left once
// all of them have been read.
struct TagCase {
    const char* name;
    std::vector<std::pair<ChunkPlace, Bytes>> chunks;
    Bytes expected;
};

// GoogleTest finds this overload by argument type and uses it in failure messages; without it the
// parameter would be dumped as raw bytes.
void PrintTo(const TagCase& c, std::ostream* out) { *out << c.name; }

class PngTagChunkTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(PngTagChunkTest, PayloadComesFromTheLastNonEmptyTagChunk) {
    Bytes png = makePng(smallRgb());
    for (const auto& [place, data] : GetParam().chunks) png = spliceChunk(png, place, "kqVl", data);
    Decoded decoded = decode(png, image::DecodePNG);
    ASSERT_TRUE(decoded.image) << decoded.error;
    const image::TagPayload& payload = decoded.image->tagPayload();
    EXPECT_EQ(Bytes(payload.bytes(), payload.bytes() + payload.size()), GetParam().expected);
    // The tag chunk must not disturb the pixels.
    EXPECT_EQ(pixelAt(*decoded.image, 2, 1), (Bytes{16, 17, 18}));
}

// The cases cover a tag before and after the image data, both together, and empty chunks. An empty
// chunk neither creates a payload nor clears an earlier one, so 0x31 survives it. The lambda turns
// each name into part of the test name, so names must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Chunks, PngTagChunkTest,
    ::testing::Values(
        TagCase{"none", {}, {}}, TagCase{"beforeImageData", {{ChunkPlace::AfterHeader, {0x51, 0xAA}}}, {0x51, 0xAA}},
        TagCase{"afterImageData", {{ChunkPlace::BeforeEnd, {0x61}}}, {0x61}},
        TagCase{
            "laterChunkWins", {{ChunkPlace::AfterHeader, {0x11}}, {ChunkPlace::BeforeEnd, {0x21, 0x22}}}, {0x21, 0x22}},
        TagCase{"emptyChunkIgnored", {{ChunkPlace::BeforeEnd, {}}}, {}},
        TagCase{"emptyChunkKeepsEarlierTag", {{ChunkPlace::AfterHeader, {0x31}}, {ChunkPlace::BeforeEnd, {}}}, {0x31}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PngDecodeTest, TagChunkSplicedIntoRealFilesReachesTheRasterImage) {
    // By their names in the public PNG test suite, the first and last are a plain 8-bit palette
    // image and an interlaced 16-bit RGBA image, so the tag is tried with quite different decoding
    // paths.
    for (const char* name : {"basn3p08.png", "pngtest.png", "basi6a16.png"}) {
        Bytes original = readFile(std::string(KQ_TEST_DATA_DIR) + "/png/" + name);
        for (ChunkPlace place : {ChunkPlace::AfterHeader, ChunkPlace::BeforeEnd}) {
            Bytes png = spliceChunk(original, place, "kqVl", {0x91, 0x07});
            MemoryInputStream stream(png.data(), png.size());
            image::RasterImage image(stream, image::DecodePNG, image::decoders::kAll, false);
            EXPECT_TRUE(image.tagPayload().isOptimized()) << name;
            // 9 is the upper half of the first payload byte, 0x91.
            EXPECT_EQ(image.tagPayload().jpegQuality(), 9) << name;
            EXPECT_EQ(image.tagPayload().size(), 2u) << name;
        }
    }
}

// Only the presence of the chunk counts: an empty one sets the flag too, whereas an empty tag
// chunk is ignored.
TEST(PngDecodeTest, MsOGChunkAnywhereInTheListIsNoticed) {
    Bytes plain = makePng(smallRgb());
    struct Case {
        const char* name;
        Bytes bytes;
        bool flag;
    } cases[] = {
        {"none", plain, false},
        {"beforeImageData", spliceChunk(plain, ChunkPlace::AfterHeader, "msOG", {1, 2, 3}), true},
        {"afterImageData", spliceChunk(plain, ChunkPlace::BeforeEnd, "msOG", {}), true},
    };
    for (const Case& c : cases) {
        MemoryInputStream stream(c.bytes.data(), c.bytes.size());
        image::RasterImage image(stream, image::DecodePNG, image::decoders::kAll, false);
        EXPECT_EQ(image.hasMsOGChunk(), c.flag) << c.name;
        EXPECT_EQ(image.image().width(), 3) << c.name;
    }

    // A chunk list that ends without IEND stops the scan before any decoding.
    Bytes cut(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(findChunk(plain, "IEND")));
    // The exception type tells who noticed: the scan in RasterImage reports an unexpected end of
    // file, while the same cut given to decode fails with "PNG read error", as the noEnd case
    // shows.
    MemoryInputStream stream(cut.data(), cut.size());
    EXPECT_THROW(image::RasterImage(stream, image::DecodePNG, image::decoders::kAll, false), UnexpectedEOFException);
}

// Works on its own copy, so one good file can serve several cases. An offset past the end throws
// from at.
Bytes withFlippedByte(Bytes png, std::size_t offset) {
    png.at(offset) ^= 0x01;
    return png;
}

TEST(PngDecodeTest, BrokenFilesFailWithTheirMessages) {
    Bytes good = makePng(smallRgb());
    std::size_t idat = findChunk(good, "IDAT");
    std::size_t end = findChunk(good, "IEND");
    // Offsets follow the chunk layout of length, type, data and checksum. 8 + 8 + 13 skips the
    // signature, then the length and type of IHDR, then its 13 data bytes, and lands on its
    // checksum. idat + 8 is the first byte of image data, and the cut at idat + 12 leaves four of
    // them. Damage within the signature gives "Not a PNG file"; anything later is a read error,
    // even when just IEND is absent.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* message;
    } cases[] = {
        {"empty", {}, "Not a PNG file"},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0}, "Not a PNG file"},
        {"signatureCrLf", withFlippedByte(good, 4), "Not a PNG file"},
        {"headerCrc", withFlippedByte(good, 8 + 8 + 13), "PNG read error"},
        {"imageDataCrc", withFlippedByte(good, idat + 8), "PNG read error"},
        {"cutInImageData", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(idat + 12)),
         "PNG read error"},
        {"noEnd", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(end)), "PNG read error"},
    };
    for (const Case& c : cases) EXPECT_EQ(decode(c.bytes, image::DecodePNG).error, c.message) << c.name;
}

// The figure is in kilobytes on Linux and is a high-water mark that never falls, so callers
// compare two readings and see only growth beyond the earlier peak.
long peakResidentKilobytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST(PngDecodeTest, ChunkLengthsThatLieDoNotBecomeAllocations) {
    // A known chunk whose header claims almost 2 GiB, followed by a few bytes.
    Bytes good = makePng(smallRgb());
    // Length, type and checksum take 12 bytes and the IHDR data 13, so this is the offset just
    // behind the header chunk.
    std::size_t afterHeader = findChunk(good, "IHDR") + 12 + 13;
    Bytes png(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(afterHeader));
    // The length 0x71556C00 is below the 2^31 - 1 that PNG permits, so it can't be turned down as
    // malformed. Only four data bytes follow, and reading has to fail on them without the declared
    // size having been filled first.
    Bytes declared = {0x71, 0x55, 0x6C, 0x00, 's', 'C', 'A', 'L', 0x01, '1', 0x00, '1'};
    png.insert(png.end(), declared.begin(), declared.end());
    long before = peakResidentKilobytes();
    EXPECT_EQ(decode(png, image::DecodePNG).error, "PNG read error");
    EXPECT_LT(peakResidentKilobytes() - before, 256L * 1024) << "peak memory grew by more than 256 MiB";
}

// Fails every read after the first limit bytes with an I/O error.
class FailingStream final : public InputStream {
public:
    FailingStream(const Bytes& bytes, std::size_t limit) : inner_(bytes.data(), bytes.size()), limit_(limit) {}
    std::size_t read(void* buffer, std::size_t count) override {
        // The whole request is checked before anything is delivered, so a read that would cross
        // the limit throws instead of coming back short. A short read would look like an ordinary
        // end of file.
        if (inner_.tell() + static_cast<int64_t>(count) > static_cast<int64_t>(limit_)) {
            throw IOException(Exception::text("device gone"));
        }
        return inner_.read(buffer, count);
    }
    int readByte() override { return inner_.readByte(); }
    int64_t tell() override { return inner_.tell(); }

private:
    MemoryInputStream inner_;
    std::size_t limit_;
};

TEST(PngDecodeTest, StreamErrorInsideLibpngPassesThroughUnchanged) {
    Bytes png = makePng(smallRgb());
    // Signature and header chunk still get through; the limit falls between the length and the
    // type of the first IDAT chunk, so the failure hits while libpng is in the middle of reading.
    FailingStream stream(png, findChunk(png, "IDAT") + 4);
    try {
        image::FastImage image(stream, image::DecodePNG, image::decoders::kAll, false);
        FAIL() << "decoded a stream that failed";
    } catch (const IOException& failure) {
        // The stream's own exception has to come out, not a decoder message such as "PNG read
        // error", so that callers can tell a failing device from a damaged picture.
        EXPECT_STREQ(failure.what(), "I/O exception: device gone");
    }
}

}  // namespace
}  // namespace kq::test

/*
 * Checks BMP decoding with small files built in memory, so that the expected pixels can be worked
 * out from the bytes put in. A test fills a BmpFixture, makeBmp turns it into file bytes, and
 * decode gives back either an image or an error text. Where pixels or indices are checked, an
 * ASSERT on the image comes first, because those checks dereference it; its message carries the
 * decoder's error. The tests share no state and can run in any order. The refusal and limit tests
 * compare the exact error text, so rewording a decoder message breaks them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CodecFixtures.h"

namespace kq::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Two pixels per row, stored B, G, R; row r holds (r + 1) * 10 + pixel in its blue bytes.
BmpFixture rgb24(int32_t height) {
    BmpFixture fixture;
    fixture.width = 2;
    fixture.height = height;
    fixture.bitCount = 24;
    // A negative height asks for a top-down file, but the number of rows stored is its absolute
    // value: -3 still gives three rows.
    int rows = height < 0 ? -height : height;
    for (int r = 0; r < rows; ++r) {
        // The blue byte tells both the stored row and the pixel: stored row 2 holds 30 and 31. It
        // has to fit in a byte, so this works for up to 25 rows; a 26th would start at 260 and
        // wrap to 4.
        auto base = static_cast<uint8_t>((r + 1) * 10);
        fixture.rows.push_back({base, 1, 2, static_cast<uint8_t>(base + 1), 3, 4});
    }
    return fixture;
}

// Stores the same three rows twice and changes only the sign of the height, so any difference
// between the two images comes from the row order.
TEST(BmpDecodeTest, TwentyFourBitRowsLandBottomUpOrTopDownAsRgb) {
    Decoded bottomUp = decode(makeBmp(rgb24(3)), image::DecodeBMP);
    ASSERT_TRUE(bottomUp.image) << bottomUp.error;
    EXPECT_EQ(bottomUp.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(bottomUp.image->bitsPerComponent(), 8);
    EXPECT_EQ(bottomUp.image->height(), 3);
    EXPECT_EQ(pixelAt(*bottomUp.image, 0, 2), (Bytes{2, 1, 10}));  // first stored row is the last
    // Image row 0 is stored row 2, whose second pixel is B, G, R = 31, 3, 4 and so reads back as
    // 4, 3, 31.
    EXPECT_EQ(pixelAt(*bottomUp.image, 1, 0), (Bytes{4, 3, 31}));

    Decoded topDown = decode(makeBmp(rgb24(-3)), image::DecodeBMP);
    ASSERT_TRUE(topDown.image) << topDown.error;
    // The sign chooses the row order only; the image must report 3, not -3.
    EXPECT_EQ(topDown.image->height(), 3);
    EXPECT_EQ(pixelAt(*topDown.image, 0, 0), (Bytes{2, 1, 10}));
    EXPECT_EQ(pixelAt(*topDown.image, 1, 2), (Bytes{4, 3, 31}));
}

TEST(BmpDecodeTest, ThirtyTwoBitKeepsTheFourthByteAsAlphaOnlyInModeFive) {
    BmpFixture fixture;
    fixture.width = 2;
    fixture.height = 1;
    fixture.bitCount = 32;
    // Both fourth bytes are 0, so a decoder that turned zero alpha into opaque would fail the
    // alpha checks below.
    fixture.rows = {{10, 20, 30, 0, 40, 50, 60, 0}};
    Bytes bmp = makeBmp(fixture);

    Decoded withoutAlpha = decode(bmp, image::DecodeBMP);
    ASSERT_TRUE(withoutAlpha.image) << withoutAlpha.error;
    EXPECT_EQ(withoutAlpha.image->pixelFormat(), image::PixelFormat::RGB);
    EXPECT_EQ(pixelAt(*withoutAlpha.image, 1, 0), (Bytes{60, 50, 40}));

    Decoded withAlpha = decode(bmp, image::DecodeBMPWithAlpha);
    ASSERT_TRUE(withAlpha.image) << withAlpha.error;
    EXPECT_EQ(withAlpha.image->pixelFormat(), image::PixelFormat::RGBAlpha);
    EXPECT_EQ(pixelAt(*withAlpha.image, 0, 0), (Bytes{30, 20, 10, 0}));
    EXPECT_EQ(pixelAt(*withAlpha.image, 1, 0), (Bytes{60, 50, 40, 0}));
}

// storedRow is the packed row as it lies in the file, before makeBmp pads it to four bytes;
// indices is the same row with one entry for each of the width pixels.
struct PaletteCase {
    const char* name;
    uint16_t bitCount;
    int32_t width;
    Bytes storedRow;
    Bytes indices;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of a dump of
// the struct's bytes.
void PrintTo(const PaletteCase& c, std::ostream* out) { *out << c.name; }

class BmpPaletteTest : public ::testing::TestWithParam<PaletteCase> {};

TEST_P(BmpPaletteTest, RowsUnpackToOneIndexPerPixelLeftmostFirst) {
    const PaletteCase& c = GetParam();
    BmpFixture fixture;
    fixture.width = c.width;
    fixture.height = 2;
    fixture.bitCount = c.bitCount;
    fixture.coloursUsed = 2;
    fixture.palette = {1, 2, 3, 0, 4, 5, 6, 0};
    // The zero row is stored first and the sample second, so a decoder that forgot to flip the
    // rows would show zeros where the sample's indices are expected.
    fixture.rows = {Bytes(c.storedRow.size(), 0), c.storedRow};
    Decoded decoded = decode(makeBmp(fixture), image::DecodeBMP);
    ASSERT_TRUE(decoded.image) << decoded.error;
    const image::FastImage& image = *decoded.image;
    EXPECT_EQ(image.pixelFormat(), image::PixelFormat::Indexed);
    EXPECT_EQ(image.bitsPerComponent(), c.bitCount);
    // Indices are unpacked to one byte each, so the stride equals the width in pixels even when
    // bitsPerComponent is 1 or 4.
    EXPECT_EQ(image.stride(), c.width);
    EXPECT_EQ(image.pixels(), nullptr);
    ASSERT_EQ(image.paletteSize(), 2);
    EXPECT_FALSE(image.paletteHasAlpha());
    // Each stored B, G, R, 0 entry comes out as R, G, B, 0: 1, 2, 3, 0 becomes 3, 2, 1, 0.
    EXPECT_THAT(Bytes(image.palette(), image.palette() + 8), ElementsAre(3, 2, 1, 0, 6, 5, 4, 0));
    // Bottom-up: the second stored row is image row 0.
    EXPECT_THAT(Bytes(image.indexBuffer(), image.indexBuffer() + c.width), ElementsAreArray(c.indices));
    EXPECT_THAT(Bytes(image.indexBuffer() + c.width, image.indexBuffer() + 2 * c.width),
                ElementsAreArray(Bytes(c.indices.size(), 0)));
}

// In the one-bit case the first byte gives eight pixels from its highest bit down and the second
// gives the last two, 0 and 1; its other six bits are padding. In the four-bit case 0x1F gives 1
// then 15, and only the high half of 0x70 is used. Indices such as 15 and 200 lie past the two
// palette entries and must still come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    BitCounts, BmpPaletteTest,
    ::testing::Values(PaletteCase{"oneBit", 1, 10, {0b10110010, 0b01000000}, {1, 0, 1, 1, 0, 0, 1, 0, 0, 1}},
                      PaletteCase{"fourBit", 4, 3, {0x1F, 0x70}, {1, 15, 7}},
                      PaletteCase{"eightBit", 8, 3, {200, 1, 0}, {200, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// With header size 12, makeBmp writes no colour count, so the decoder has to derive the palette
// length from the bit depth. The three-byte entries must still widen to four: 9, 8, 7 becomes 7,
// 8, 9, 0.
TEST(BmpDecodeTest, CoreHeaderReadsThreeBytePaletteEntries) {
    BmpFixture fixture;
    fixture.headerSize = 12;
    fixture.width = 2;
    fixture.height = 1;
    fixture.bitCount = 1;
    fixture.palette = {9, 8, 7, 6, 5, 4};  // two entries B, G, R; the colour count defaults to 2
    fixture.rows = {{0b01000000}};
    Decoded decoded = decode(makeBmp(fixture), image::DecodeBMP);
    ASSERT_TRUE(decoded.image) << decoded.error;
    ASSERT_EQ(decoded.image->paletteSize(), 2);
    EXPECT_THAT(Bytes(decoded.image->palette(), decoded.image->palette() + 8), ElementsAre(7, 8, 9, 0, 4, 5, 6, 0));
    EXPECT_THAT(Bytes(decoded.image->indexBuffer(), decoded.image->indexBuffer() + 2), ElementsAre(0, 1));
}

TEST(BmpDecodeTest, LaterHeaderKindIsAcceptedInItsPlainForm) {
    BmpFixture fixture = rgb24(1);
    // makeBmp fills the header with zeros from byte 40 up to this size, so none of the later
    // fields asks for anything special.
    fixture.headerSize = 108;
    Decoded decoded = decode(makeBmp(fixture), image::DecodeBMP);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(pixelAt(*decoded.image, 0, 0), (Bytes{2, 1, 10}));

    // The image size it must state is that of all rows, also for top-down files.
    BmpFixture topDown = rgb24(-2);
    topDown.headerSize = 124;
    Decoded flipped = decode(makeBmp(topDown), image::DecodeBMP);
    ASSERT_TRUE(flipped.image) << flipped.error;
    EXPECT_EQ(pixelAt(*flipped.image, 1, 1), (Bytes{4, 3, 21}));
}

TEST(BmpDecodeTest, HeadersThatDoNotFitAreRefused) {
    // Starts from a fresh two-row 24-bit fixture and applies one change, so a case differs from a
    // plain file only in what its lambda sets.
    auto with = [](auto change) {
        BmpFixture fixture = rgb24(2);
        change(fixture);
        return makeBmp(fixture);
    };
    Bytes badSignature = makeBmp(rgb24(2));
    badSignature[1] = 'A';
    Bytes cutHeader = makeBmp(rgb24(2));
    // Thirty bytes hold the 14-byte file header and only 16 bytes of the header after it.
    cutHeader.resize(30);
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"signature", badSignature},
        {"cutHeader", cutHeader},
        {"sixteenBit", with([](BmpFixture& s) { s.bitCount = 16; })},
        {"twoBit", with([](BmpFixture& s) { s.bitCount = 2; })},
        {"rle8", with([](BmpFixture& s) {
             // The depth and a matching one-entry palette are set along with the compression, so
             // that the compression value is what remains to be refused.
             s.bitCount = 8;
             s.compression = 1;
             s.coloursUsed = 1;
             s.palette = {0, 0, 0, 0};
         })},
        {"rle4", with([](BmpFixture& s) {
             s.bitCount = 4;
             s.compression = 2;
             s.coloursUsed = 1;
             s.palette = {0, 0, 0, 0};
         })},
        {"bitFields32", with([](BmpFixture& s) {
             s.bitCount = 32;
             s.compression = 3;
         })},
        {"rleOn24", with([](BmpFixture& s) { s.compression = 1; })},
        {"header64", with([](BmpFixture& s) { s.headerSize = 64; })},
        {"header20", with([](BmpFixture& s) { s.headerSize = 20; })},
        {"laterHeaderWithColourCount", with([](BmpFixture& s) {
             s.headerSize = 108;
             s.coloursUsed = 1;
             s.palette = {0, 0, 0, 0};
         })},
        {"laterHeaderWrongImageSize", with([](BmpFixture& s) {
             s.headerSize = 124;
             // Zero is written as given, because makeBmp computes the size only for a negative
             // value; the two 8-byte rows here would need 16.
             s.imageSize = 0;
         })},
        {"laterHeaderTwoPlanes", with([](BmpFixture& s) {
             s.headerSize = 124;
             s.planes = 2;
         })},
        {"zeroWidth", with([](BmpFixture& s) { s.width = 0; })},
        {"negativeWidth", with([](BmpFixture& s) { s.width = -2; })},
        {"zeroHeight", with([](BmpFixture& s) { s.height = 0; })},
        {"offsetIntoHeader", with([](BmpFixture& s) { s.dataOffset = 20; })},
        {"paletteLongerThanFile", with([](BmpFixture& s) { s.coloursUsed = 0xFFFFFFF0u; })},
    };
    // Both modes must refuse with the same text, so asking for alpha cannot let a header through.
    for (const Case& c : cases) {
        EXPECT_EQ(decode(c.bytes, image::DecodeBMP).error, "Not a BMP file") << c.name;
        EXPECT_EQ(decode(c.bytes, image::DecodeBMPWithAlpha).error, "Not a BMP file") << c.name;
    }
}

TEST(BmpDecodeTest, MissingPixelDataLeavesZeroRows) {
    BmpFixture fixture = rgb24(3);
    // Three rows of 6 bytes padded to 8 make 24 bytes, and cutting 13 leaves 11: the first row and
    // three bytes of the second. Stored bottom-up, these are image row 2 and the first pixel of
    // image row 1; the rest must read as zero.
    Bytes bmp = makeBmp(fixture);
    bmp.resize(bmp.size() - 13);  // keeps one whole stored row and one pixel of the next
    Decoded decoded = decode(bmp, image::DecodeBMP);
    ASSERT_TRUE(decoded.image) << decoded.error;
    EXPECT_EQ(pixelAt(*decoded.image, 0, 2), (Bytes{2, 1, 10}));
    EXPECT_EQ(pixelAt(*decoded.image, 0, 1), (Bytes{2, 1, 20}));
    EXPECT_EQ(pixelAt(*decoded.image, 1, 1), (Bytes{0, 0, 0}));
    EXPECT_EQ(pixelAt(*decoded.image, 0, 0), (Bytes{0, 0, 0}));

    BmpFixture far = rgb24(2);
    far.dataOffset = 1 << 20;  // pixel data would start past the end of the file
    Decoded empty = decode(makeBmp(far), image::DecodeBMP);
    ASSERT_TRUE(empty.image) << empty.error;
    EXPECT_EQ(pixelAt(*empty.image, 1, 1), (Bytes{0, 0, 0}));
}

// Clearing the rows a file no longer holds may cost 16 MiB plus 64 bytes for each byte read.
TEST(BmpDecodeTest, RowsPastTheDataCostInProportionToTheFile) {
    // The middle cases sit on either side of 16 MiB, or 16777216 bytes. 4096 * 4095 is 16773120,
    // which is 4096 below it; 4096 * 4098 is 16785408, which is 8192 above it, more than the small
    // header and palette earn at 64 bytes each. The last case lacks 36 MB of its 48 MB, but the 12
    // MB it does hold raise the limit far beyond that.
    struct Case {
        const char* label;
        int32_t width;
        int32_t height;
        uint16_t bitCount;
        int32_t rowsPresent;
        bool decodes;
    } cases[] = {
        {"a 24-bit header declaring 400 MB", 10000, 14000, 24, 0, false},
        {"a 1-bit header declaring 670 MB of indices", 10, 67108996, 1, 0, false},
        {"within the free bytes", 4096, 4095, 8, 0, true},
        {"just past them", 4096, 4098, 8, 0, false},
        {"a file that holds a quarter of its rows", 4000, 4000, 24, 1000, true},
    };
    for (const Case& c : cases) {
        BmpFixture fixture;
        fixture.width = c.width;
        fixture.height = c.height;
        fixture.bitCount = c.bitCount;
        if (c.bitCount <= 8) {
            fixture.coloursUsed = 2;
            fixture.palette = {0, 0, 0, 0, 255, 255, 255, 0};
        }
        // Integer division would shorten a one-bit row of width 10 to one byte, which does no harm
        // while that case stores no rows. The 24-bit rows are 12000 bytes and need no padding.
        fixture.rows.assign(static_cast<std::size_t>(c.rowsPresent),
                            Bytes(static_cast<std::size_t>(c.width) * c.bitCount / 8, 0x7F));
        Decoded decoded = decode(makeBmp(fixture), image::DecodeBMP);
        if (c.decodes) {
            EXPECT_TRUE(decoded.image) << c.label << ": " << decoded.error;
        } else {
            EXPECT_EQ(decoded.error, "Too much decoding work for the file's size") << c.label;
        }
    }
}

// At 24 bits the pixels would take 4.8 GB, and at 8 bits the indices would take 1.6 GB, which
// still fits a signed 32-bit size, so the second check depends on the cap itself. No rows are
// stored, yet the expected error is the memory one, not the one about decoding work.
TEST(BmpDecodeTest, DimensionsPastTheBufferCapFailAsOutOfMemory) {
    BmpFixture fixture = rgb24(1);
    fixture.width = 40000;
    fixture.height = 40000;
    fixture.rows.clear();
    EXPECT_EQ(decode(makeBmp(fixture), image::DecodeBMP).error, "Out of memory");
    fixture.bitCount = 8;
    fixture.coloursUsed = 1;
    fixture.palette = {0, 0, 0, 0};
    EXPECT_EQ(decode(makeBmp(fixture), image::DecodeBMP).error, "Out of memory");
}

}  // namespace
}  // namespace kq::test

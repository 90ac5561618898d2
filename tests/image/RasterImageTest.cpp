/*
 * Checks the handle around a decoded image rather than the pixels: which modes decode at all,
 * where reading starts in the source stream, how copies share one counted image, and which
 * exception comes out at each stage. Construction passes through a temporary copy, for PNG a scan
 * of the chunk list, and then the decoder. Each of these stages fails with a type of its own,
 * which the last three tests tell apart.
 */
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "JpegFixtures.h"
#include "common/Exception.h"
#include "common/MemoryInputStream.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"
#include "support/ScratchDir.h"

namespace kq::test {
namespace {

class RasterImageTest : public TempFilesTest {};

// Whatever the table: a value outside the modes is no image at all, not a refusal.
TEST_F(RasterImageTest, ModesWithoutLoaderGiveEmptyImage) {
    // A valid JPEG with a tag, so the empty image and payload below come from the mode alone and
    // not from unusable input.
    Bytes jpeg = makeJpeg({.segments = {tagSegment({0x51})}});
    for (const image::DecoderTable* table : {&image::decoders::kNone, &image::decoders::kPng, &image::decoders::kAll}) {
        for (int32_t mode : {0, 6, -1, 99}) {
            MemoryInputStream stream(jpeg.data(), jpeg.size());
            image::RasterImage image(stream, mode, *table, false);
            EXPECT_EQ(image.image().width(), 0);
            EXPECT_EQ(image.image().height(), 0);
            EXPECT_EQ(image.image().pixels(), nullptr);
            EXPECT_TRUE(image.tagPayload().empty());
            EXPECT_FALSE(image.hasMsOGChunk());
        }
    }
}

TEST_F(RasterImageTest, CopyStartsAtTheStreamsPosition) {
    Bytes bytes = {'j', 'u', 'n', 'k'};
    Bytes jpeg = makeJpeg({.segments = {tagSegment({0x21})}});
    bytes.insert(bytes.end(), jpeg.begin(), jpeg.end());
    MemoryInputStream stream(bytes.data(), bytes.size());
    // Reading from the start would put "junk" before the JPEG. The quality of 2 comes from the tag
    // byte 0x21, so the tag has been found behind the offset.
    stream.seek(4, SeekFromStart);
    image::RasterImage image(stream, image::DecodeJPEG, image::decoders::kAll, false);
    EXPECT_EQ(image.tagPayload().jpegQuality(), 2);
}

TEST_F(RasterImageTest, HandlesShareOneImage) {
    Bytes jpeg = makeJpeg({});
    MemoryInputStream stream(jpeg.data(), jpeg.size());
    auto first = std::make_unique<image::RasterImage>(stream, image::DecodeJPEG, image::decoders::kAll, false);
    const image::FastImage* decoded = &first->image();
    EXPECT_EQ(first->internal().referenceCount(), 1);
    image::RasterImage second(*first);
    EXPECT_EQ(&second.image(), decoded);
    EXPECT_EQ(second.internal().referenceCount(), 2);
    // The decoded image must outlive the handle that created it; only the count goes down.
    first.reset();
    EXPECT_EQ(second.internal().referenceCount(), 1);
    EXPECT_EQ(second.image().width(), 16);

    MemoryInputStream other(jpeg.data(), jpeg.size());
    image::RasterImage third(other, image::DecodeJPEG, image::decoders::kAll, false);
    // Assignment gives up third's own image and joins the shared one, raising the count to 2.
    third = second;
    EXPECT_EQ(&third.image(), decoded);
    EXPECT_EQ(second.internal().referenceCount(), 2);
    // Self-assignment must leave the count balanced: releasing without taking again would drop it
    // to 1 while two handles remain.
    third = third;
    EXPECT_EQ(second.internal().referenceCount(), 2);
}

TEST_F(RasterImageTest, PngChunkListCutShortThrowsUnexpectedEof) {
    const Bytes signature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    Bytes cutInHeader = signature;
    cutInHeader.insert(cutInHeader.end(), {0, 0, 0, 13, 'I', 'H'});
    Bytes cutInData = signature;
    cutInData.insert(cutInData.end(), {0, 0, 0, 13, 'I', 'H', 'D', 'R', 1, 2, 3});
    Bytes hugeLength = signature;
    hugeLength.insert(hugeLength.end(), {0xFF, 0xFF, 0xFF, 0xFF, 't', 'E', 'X', 't', 1});
    // The four inputs end inside a chunk header, inside chunk data, after a length of 0xFFFFFFFF
    // with one byte behind it, and inside the signature. That length would be -1 as a signed
    // 32-bit number, so it must not pass for a chunk that is already complete.
    for (const Bytes& png : {cutInHeader, cutInData, hugeLength, Bytes{0x89, 'P'}}) {
        MemoryInputStream stream(png.data(), png.size());
        EXPECT_THROW(image::RasterImage(stream, image::DecodePNG, image::decoders::kAll, false), UnexpectedEOFException)
            << png.size();
    }
}

TEST_F(RasterImageTest, DecoderFailureBecomesRasterImageException) {
    Bytes text = {'h', 'e', 'l', 'l', 'o'};
    MemoryInputStream stream(text.data(), text.size());
    try {
        image::RasterImage image(stream, image::DecodeJPEG, image::decoders::kAll, false);
        FAIL() << "decoded text";
    } catch (const RasterImageException& failure) {
        // message gives only the general text and detail the decoder's own; what joins the two
        // with a colon.
        EXPECT_EQ(failure.message(), "Raster image processing exception");
        ASSERT_NE(failure.detail(), nullptr);
        EXPECT_EQ(failure.detail()->text(), "JPEG read error");
        EXPECT_STREQ(failure.what(), "Raster image processing exception: JPEG read error");
    }
}

TEST_F(RasterImageTest, TemporaryCopyFailurePassesUnchanged) {
    Bytes jpeg = makeJpeg({});
    // Points at a folder that doesn't exist, so making the temporary copy fails before any
    // decoding. That error must not be wrapped in a RasterImageException, which stands for bad
    // image data.
    setenv("TMPDIR", (tempDir() / "missing").c_str(), 1);
    MemoryInputStream stream(jpeg.data(), jpeg.size());
    EXPECT_THROW(image::RasterImage(stream, image::DecodeJPEG, image::decoders::kAll, false),
                 TempFileCreationException);
}

}  // namespace
}  // namespace kq::test

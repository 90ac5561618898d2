/*
 * Decodes JPEGs, nearly all built in memory, and checks the tag read from them, the segments kept,
 * the pixel layout and the behaviour on damaged or oversized input. Typically a test builds bytes
 * with makeJpeg or withSegments, may patch or cut them at offsets found by walking the markers,
 * and hands them to decode or failureOf. Failures are compared by message text, so rewording a
 * decoder message breaks tests here. The scan and block limits are probed from both sides, with
 * refused files and accepted ones.
 */
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>

#include "JpegFixtures.h"
#include "common/Exception.h"
#include "common/MemoryInputStream.h"
#include "image/FastImage.h"
#include "image/JpegDecompressor.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"
#include "image/all/JPEGMetadata.h"
#include "support/HostileFiles.h"
#include "support/ScratchDir.h"

namespace kq::test {
namespace {

class JpegDecodeTest : public TempFilesTest {};

// The stream ends with this call, so callers read pixels, tag and segments after the source is
// gone.
image::RasterImage decode(const Bytes& bytes, bool readsMetadata = false) {
    MemoryInputStream stream(bytes.data(), bytes.size());
    return image::RasterImage(stream, image::DecodeJPEG, image::decoders::kAll, readsMetadata);
}

// The decoder's message carried by the RasterImageException, or "" when the decode succeeds.
std::string failureOf(const Bytes& bytes) {
    // An exception of another type than RasterImageException passes through and fails the calling
    // test. Comparing the result with "" is how a test demands success.
    try {
        decode(bytes);
    } catch (const RasterImageException& failure) {
        return failure.detail() ? failure.detail()->text() : "(no detail)";
    }
    return "";
}

Bytes payloadOf(const image::RasterImage& image) {
    const image::TagPayload& tag = image.tagPayload();
    return tag.empty() ? Bytes{} : Bytes(tag.bytes(), tag.bytes() + tag.size());
}

Bytes withSegments(std::vector<Segment> segments) {
    JpegSpec spec;
    spec.segments = std::move(segments);
    return makeJpeg(spec);
}

// Bit 0 of the first byte is the optimized flag and the high four bits are the quality: 0x51 gives
// true and 5, 0xA0 gives false and 10.
struct PayloadCase {
    const char* name;
    Bytes payload;
    bool optimized;
    int quality;
};

class TagPayloadFlags : public JpegDecodeTest, public ::testing::WithParamInterface<PayloadCase> {};

TEST_P(TagPayloadFlags, FirstByteGivesOptimizedAndQuality) {
    image::RasterImage image = decode(withSegments({tagSegment(GetParam().payload)}));
    EXPECT_EQ(payloadOf(image), GetParam().payload);
    EXPECT_EQ(image.tagPayload().isOptimized(), GetParam().optimized);
    EXPECT_EQ(image.tagPayload().jpegQuality(), GetParam().quality);
}

// 0x0E sets just bits 1 to 3, which count for neither value, so it gives false and 0. Bytes after
// the first have no effect on either.
INSTANTIATE_TEST_SUITE_P(Payloads, TagPayloadFlags,
                         ::testing::Values(PayloadCase{"x11", {0x11}, true, 1}, PayloadCase{"xA0", {0xA0}, false, 10},
                                           PayloadCase{"x0E", {0x0E}, false, 0},
                                           PayloadCase{"x51_3bytes", {0x51, 0x7F, 0x00}, true, 5},
                                           PayloadCase{"x50", {0x50}, false, 5}, PayloadCase{"x01", {0x01}, true, 0},
                                           PayloadCase{"xFF", {0xFF}, true, 15}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegDecodeTest, SegmentsThatAreNotTagSegmentsAreIgnored) {
    const Bytes cases[] = {
        {'K', 'Q', 'V', 'L', 0},        // identifier without payload
        {'K', 'Q', 'V', 'L', 1, 0x51},  // fifth byte not zero
        {'k', 'q', 'v', 'l', 0, 0x51},  // letter case differs
        {'K', 'Q', 'V', 'X', 0, 0x51},  // other identifier
        {'K', 'Q', 'V'},                // shorter than the identifier
    };
    for (const Bytes& data : cases) {
        image::RasterImage image = decode(withSegments({{JPEG_APP0, data}}));
        EXPECT_TRUE(image.tagPayload().empty()) << std::string(data.begin(), data.end());
        EXPECT_FALSE(image.tagPayload().isOptimized());
        EXPECT_EQ(image.tagPayload().jpegQuality(), 0);
    }
    // The same bytes in another APPn are not a tag either.
    EXPECT_TRUE(decode(withSegments({{JPEG_APP0 + 1, tagSegmentData({0x51})}})).tagPayload().empty());
}

TEST_F(JpegDecodeTest, LaterTagSegmentWins) {
    image::RasterImage image =
        decode(withSegments({tagSegment({0x51, 1}), {JPEG_APP0 + 1, {'x'}}, tagSegment({0xA1, 2, 3})}));
    EXPECT_EQ(payloadOf(image), (Bytes{0xA1, 2, 3}));
}

TEST_F(JpegDecodeTest, TagSegmentBeforeJfifSegmentIsFound) {
    // Offset 2 is just after the SOI marker, so the tag precedes the JFIF segment. withSegments
    // cannot give this order, as makeJpeg adds its segments after the JFIF one.
    Bytes jpeg = insertSegment(makeJpeg({}), 2, tagSegment({0x31}));
    EXPECT_EQ(payloadOf(decode(jpeg)), (Bytes{0x31}));
}

TEST_F(JpegDecodeTest, LargestTagSegmentKeepsWholePayload) {
    // A segment's length field holds at most 65535 and counts its own 2 bytes; the identifier
    // takes 5 more, which leaves 65535 - 2 - 5 = 65528 for the payload.
    Bytes payload(65528, 0x5A);
    payload[0] = 0x71;
    EXPECT_EQ(payloadOf(decode(withSegments({tagSegment(payload)}))), payload);
}

TEST_F(JpegDecodeTest, TagSegmentAfterFirstScanIsNotLookedAt) {
    // A progressive file has several scans, so a segment can stand between the first and the
    // second. The width check below shows that the image decoded, hence the empty tag does not
    // come from a failure.
    JpegSpec spec;
    spec.progressive = true;
    spec.width = 32;
    spec.height = 32;
    Bytes jpeg = makeJpeg(spec);
    Bytes tagged = insertSegment(jpeg, endOfFirstScan(jpeg), tagSegment({0x51}));
    image::RasterImage image = decode(tagged);
    EXPECT_EQ(image.image().width(), 32);
    EXPECT_TRUE(image.tagPayload().empty());
}

TEST_F(JpegDecodeTest, FileCutInsideScanDataStillGivesItsTag) {
    JpegSpec spec;
    spec.width = 64;
    spec.height = 64;
    spec.segments = {tagSegment({0x41})};
    Bytes jpeg = makeJpeg(spec);
    // The cut falls halfway through the entropy-coded data, behind a complete header. Running out
    // of data there is a warning, not an error, so the image keeps its declared height and the tag
    // survives.
    jpeg.resize((firstScanData(jpeg) + endOfFirstScan(jpeg)) / 2);
    image::RasterImage image = decode(jpeg);
    EXPECT_EQ(image.image().height(), 64);
    EXPECT_NE(image.image().pixels(), nullptr);
    EXPECT_EQ(payloadOf(image), (Bytes{0x41}));
}

TEST_F(JpegDecodeTest, FatalErrorInLaterScanLosesTheTag) {
    JpegSpec spec;
    spec.progressive = true;
    spec.width = 32;
    spec.height = 32;
    spec.segments = {tagSegment({0x51})};
    Bytes jpeg = makeJpeg(spec);
    // Point the second scan at a component the frame does not have.
    std::size_t at = endOfFirstScan(jpeg);
    while (!(jpeg[at] == 0xFF && jpeg[at + 1] == 0xDA)) ++at;
    // From the SOS marker on, the bytes are FF DA, a two-byte length, the component count and the
    // first component's id, so offset 5 is that id. Unlike a cut file this is an error: no
    // RasterImage exists to ask for the tag.
    jpeg[at + 5] = 0x77;
    EXPECT_EQ(failureOf(jpeg), "JPEG read error");
}

TEST_F(JpegDecodeTest, InputsWithoutImageFailAsReadError) {
    Bytes jpeg = makeJpeg({});
    // All segments before the frame header, closed with an end-of-image marker, make a file with
    // tables but no image.
    Bytes tablesOnly(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(frameOffset(jpeg)));
    tablesOnly.insert(tablesOnly.end(), {0xFF, 0xD9});
    const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    const Bytes headerOnly(jpeg.begin(), jpeg.begin() + 4);
    for (const Bytes& input : {Bytes{}, tablesOnly, png, headerOnly, Bytes{0xFF, 0xD8}}) {
        EXPECT_EQ(failureOf(input), "JPEG read error") << input.size() << " bytes";
    }
}

TEST_F(JpegDecodeTest, GiganticDeclaredSizeFailsAtOnce) {
    // 60000 x 60000 RGB passes the library's own limit but not the pixel buffer cap; 65535
    // is beyond the library's limit.
    for (auto [side, message] : {std::pair{60000, "Out of memory"}, std::pair{65535, "JPEG read error"}}) {
        Bytes jpeg = makeJpeg({});
        std::size_t frame = frameOffset(jpeg);
        // In the frame header the height is at offset 5 and the width at 7, both big-endian, after
        // marker, length and precision. 60000 is 0xEA60, so EA and 60 go into each. The scan data
        // still belongs to a 16 x 8 image.
        for (std::size_t i : {5, 7}) {
            jpeg[frame + i] = static_cast<uint8_t>(side >> 8);
            jpeg[frame + i + 1] = static_cast<uint8_t>(side & 0xFF);
        }
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(failureOf(jpeg), message) << side;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    }
}

TEST_F(JpegDecodeTest, ProgressiveHeaderCannotClaimTheCapTwice) {
    // 18000 x 18000 RGB pixels fit the cap on their own, but the coefficients of a progressive
    // decode would need almost as much again.
    JpegSpec spec;
    // Progressive decoding holds the coefficients of the whole image besides its pixels. Here the
    // pixels alone need 18000 x 18000 x 3 = 972,000,000 bytes.
    spec.progressive = true;
    Bytes jpeg = makeJpeg(spec);
    std::size_t frame = frameOffset(jpeg);
    for (std::size_t i : {5, 7}) {
        jpeg[frame + i] = 18000 >> 8;
        jpeg[frame + i + 1] = 18000 & 0xFF;
    }
    EXPECT_EQ(failureOf(jpeg), "JPEG read error");
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in kilobytes, so the bound is 512 MiB. It is the peak of the whole
    // process, so an earlier test in the same process that needs more memory would make this one
    // fail.
    EXPECT_LT(usage.ru_maxrss, 512 * 1024) << "peak resident kilobytes";
}

TEST_F(JpegDecodeTest, EndlessScansAreCut) {
    JpegSpec spec;
    spec.progressive = true;
    Bytes jpeg = makeJpeg(spec);
    std::size_t scan = firstScanData(jpeg);
    while (!(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) --scan;  // back to the SOS marker
    std::size_t end = endOfFirstScan(jpeg);
    Bytes repeated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    // The head already holds the first scan once, so the loop brings it to 1201 occurrences. One
    // extra copy decodes further down, so what is refused here is the number of scans.
    for (int i = 0; i < 1200; ++i) {
        repeated.insert(repeated.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan),
                        jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
    repeated.insert(repeated.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    EXPECT_EQ(failureOf(repeated), "JPEG read error");
    // A few repeats are a damaged file the library gets through.
    Bytes few(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    few.insert(few.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(scan),
               jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    few.insert(few.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(end), jpeg.end());
    EXPECT_EQ(failureOf(few), "");
}

TEST_F(JpegDecodeTest, ScansAreBoundedByTheBlocksTheyVisit) {
    // Grey images, one block per 8 x 8 pixels; the 4096 side needs a coefficient buffer that is
    // checked from the markers before it is made, the 2048 side one that is counted as it goes.
    auto blocks = [](uint64_t side) { return (side / 8) * (side / 8); };
    const uint64_t cap = image::JpegDecompressor::kMaxScanBlocks;
    struct Case {
        uint16_t side;
        uint64_t scans;
        bool refused;
    };
    // cap / blocks(side) + 1 is the smallest number of scans whose blocks exceed the cap, since
    // the division rounds down. Four scans at 2048 visit 4 x 65,536 = 262,144 blocks, as many as
    // one scan at 4096, and both pass; four at 4096 visit 1,048,576 and are refused.
    const std::vector<Case> cases = {
        {16384, 999, true},
        {4096, cap / blocks(4096) + 1, true},
        {4096, 1, false},
        {2048, cap / blocks(2048) + 1, true},
        // Empty scans that visit more blocks than the work bound frees are refused as they go.
        {2048, 4, false},
        {4096, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.side) + " pixels square, " + std::to_string(c.scans) + " scans");
        std::string file = test::hostile::emptyScansJpeg(c.side, static_cast<int>(c.scans));
        std::string failure = failureOf(Bytes(file.begin(), file.end()));
        if (c.refused) {
            // Counted from the markers, or stopped by the work bound as the empty scans go by.
            EXPECT_TRUE(failure == "JPEG read error" || failure == "Too much decoding work for the file's size")
                << failure;
        } else {
            EXPECT_EQ(failure, "");
        }
    }
}

TEST_F(JpegDecodeTest, TwoComponentImageIsRefused) {
    JpegSpec spec;
    spec.input = JCS_UNKNOWN;
    EXPECT_EQ(failureOf(makeJpeg(spec)), "Out of memory");
}

// The compressor is fed input, the file holds stored, and the decoder should give format.
// JCS_UNKNOWN as stored leaves the choice to libjpeg, which turns RGB into YCbCr and keeps grey as
// it is.
struct ColourCase {
    const char* name;
    J_COLOR_SPACE input;
    J_COLOR_SPACE stored;
    image::PixelFormat format;
};

class JpegColourSpaces : public JpegDecodeTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(JpegColourSpaces, DecodeIntoAlignedRowsOfTheirFormat) {
    JpegSpec spec;
    spec.width = 100;
    spec.height = 20;
    spec.input = GetParam().input;
    spec.stored = GetParam().stored;
    image::RasterImage image = decode(makeJpeg(spec));
    const image::FastImage& pixels = image.image();
    ASSERT_EQ(pixels.pixelFormat(), GetParam().format);
    EXPECT_EQ(pixels.width(), 100);
    EXPECT_EQ(pixels.height(), 20);
    EXPECT_EQ(pixels.bitsPerComponent(), 8);
    int channels = image::bytesPerPixel(GetParam().format);
    // Rows are padded to a multiple of 64 bytes: 100 RGB pixels take 300 bytes, so the stride is
    // at least 320. The walk below must therefore step by stride, not by width times channels.
    EXPECT_GE(pixels.stride(), 100 * channels);
    EXPECT_EQ(pixels.stride() % 64, 0);
    // Every sample near what was compressed: rows sit one stride apart, channels in order.
    int worst = 0;
    for (int y = 0; y < 20; ++y) {
        const uint8_t* row = pixels.pixels() + y * pixels.stride();
        for (int x = 0; x < 100; ++x) {
            for (int c = 0; c < channels; ++c) {
                worst = std::max(worst, std::abs(int{row[x * channels + c]} - int{sourceSample(x, y, c)}));
            }
        }
    }
    // The tolerance covers compression loss, yet red and blue swapped would lie 60 apart in the
    // source. CMYK is compared as it was fed, so inverted inks would show too. The largest source
    // value is 30 + 99 + 19 + 90 = 238, so no sample wraps.
    EXPECT_LE(worst, 40);
}

INSTANTIATE_TEST_SUITE_P(Spaces, JpegColourSpaces,
                         ::testing::Values(ColourCase{"Grey", JCS_GRAYSCALE, JCS_UNKNOWN, image::PixelFormat::Grey},
                                           ColourCase{"YCbCr", JCS_RGB, JCS_UNKNOWN, image::PixelFormat::RGB},
                                           ColourCase{"RGB", JCS_RGB, JCS_RGB, image::PixelFormat::RGB},
                                           ColourCase{"CMYK", JCS_CMYK, JCS_CMYK, image::PixelFormat::CMYK},
                                           ColourCase{"YCCK", JCS_CMYK, JCS_YCCK, image::PixelFormat::CMYK}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JpegDecodeTest, App13SegmentsAreKeptForCmykOnly) {
    const Segment app13a{JPEG_APP0 + 13, {'P', 'h', 'o', 't', 'o', 1}};
    const Segment app13b{JPEG_APP0 + 13, {2, 3}};
    // Both four-component encodings decode to CMYK, and both must give the segments singly, whole
    // and in file order. The default spec used after the loop stores YCbCr, where the same segment
    // is dropped.
    for (J_COLOR_SPACE stored : {JCS_CMYK, JCS_YCCK}) {
        JpegSpec spec;
        spec.input = JCS_CMYK;
        spec.stored = stored;
        spec.segments = {app13a, app13b};
        image::RasterImage image = decode(makeJpeg(spec));
        const auto& kept = image.image().app13Segments();
        ASSERT_EQ(kept.size(), 2u);
        EXPECT_EQ(kept[0].marker, 0xED);
        EXPECT_EQ(Bytes(kept[0].data.get(), kept[0].data.get() + kept[0].length), app13a.data);
        EXPECT_EQ(Bytes(kept[1].data.get(), kept[1].data.get() + kept[1].length), app13b.data);
    }
    EXPECT_TRUE(decode(withSegments({app13a})).image().app13Segments().empty());
}

TEST_F(JpegDecodeTest, ExifAndFlashPixSegmentsAreKeptInFileOrder) {
    const Segment exif{JPEG_APP0 + 1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}};
    const Segment xmp{JPEG_APP0 + 1, {'h', 't', 't', 'p', ':', 0}};
    const Segment shortExif{JPEG_APP0 + 1, {'E', 'x', 'i', 'f', 0}};
    const Segment flashPix{JPEG_APP0 + 2, {'F', 'P', 'X', 'R', 0}};
    // The APP1 starting with "http:" is dropped, and so is the one with a single zero after
    // "Exif", where the identifier has two. The FlashPix segment is kept although it ends with its
    // identifier, and it comes first because file order decides, not marker number.
    image::RasterImage image = decode(withSegments({flashPix, xmp, exif, shortExif}));
    const auto& kept = image.image().exifSegments();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].marker, 0xE2);
    EXPECT_EQ(kept[0].length, 5u);
    EXPECT_EQ(kept[1].marker, 0xE1);
    EXPECT_EQ(Bytes(kept[1].data.get(), kept[1].data.get() + kept[1].length), exif.data);
}

struct IccCase {
    const char* name;
    std::vector<Segment> chunks;
    Bytes profile;  // empty: no profile
};

class IccAssembly : public JpegDecodeTest, public ::testing::WithParamInterface<IccCase> {};

TEST_P(IccAssembly, ChunksJoinInSequenceOrderOrNotAtAll) {
    image::RasterImage image = decode(withSegments(GetParam().chunks));
    const image::FastImage& decoded = image.image();
    // An unusable set of chunks does not fail the decode; the image merely has no profile.
    if (GetParam().profile.empty()) {
        EXPECT_EQ(decoded.iccProfile(), nullptr);
        EXPECT_EQ(decoded.iccProfileSize(), 0u);
    } else {
        ASSERT_NE(decoded.iccProfile(), nullptr);
        EXPECT_EQ(Bytes(decoded.iccProfile(), decoded.iccProfile() + decoded.iccProfileSize()), GetParam().profile);
    }
}

// Sequence numbers run from 1 to the count stored in each chunk. OutOfOrder holds chunks 2, 1, 3
// with {3, 4}, {1, 2}, {5} and joins them to {1, 2, 3, 4, 5}. A chunk that is missing, repeated,
// out of range or of another count voids the whole profile, while an APP2 segment without the ICC
// identifier is just skipped.
INSTANTIATE_TEST_SUITE_P(
    Chunks, IccAssembly,
    ::testing::Values(
        IccCase{"InOrder", {iccChunk(1, 2, {1, 2}), iccChunk(2, 2, {3})}, {1, 2, 3}},
        IccCase{"OutOfOrder", {iccChunk(2, 3, {3, 4}), iccChunk(1, 3, {1, 2}), iccChunk(3, 3, {5})}, {1, 2, 3, 4, 5}},
        IccCase{"MissingChunk", {iccChunk(1, 3, {1}), iccChunk(3, 3, {3})}, {}},
        IccCase{"CountsDisagree", {iccChunk(1, 2, {1}), iccChunk(2, 3, {2})}, {}},
        IccCase{"SequenceZero", {iccChunk(0, 1, {1})}, {}},
        IccCase{"SequenceAboveCount", {iccChunk(1, 1, {1}), iccChunk(2, 1, {2})}, {}},
        IccCase{"Repeated", {iccChunk(1, 2, {1}), iccChunk(1, 2, {1}), iccChunk(2, 2, {2})}, {}},
        IccCase{"Empty", {iccChunk(1, 1, {})}, {}},
        IccCase{"OtherApp2Ignored", {{JPEG_APP0 + 2, {'I', 'C', 'C'}}, iccChunk(1, 1, {9})}, {9}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fails after a given number of bytes, as a broken device would.
class FailingStream final : public InputStream {
public:
    FailingStream(const Bytes& bytes, std::size_t failAt) : inner_(bytes.data(), bytes.size()), failAt_(failAt) {}
    std::size_t read(void* buffer, std::size_t count) override {
        // A read that would cross failAt_ is shortened to end there and the next one throws: with
        // failAt_ 10, a request for 4096 bytes returns 10 first. The check must come before the
        // read, because at the limit the shortened count is 0, which would look like the end of
        // the data.
        if (inner_.tell() >= static_cast<int64_t>(failAt_)) throw IOException(Exception::text("device gone"));
        return inner_.read(buffer, std::min<std::size_t>(count, failAt_ - static_cast<std::size_t>(inner_.tell())));
    }
    int readByte() override { return inner_.readByte(); }
    int64_t tell() override { return inner_.tell(); }

private:
    MemoryInputStream inner_;
    std::size_t failAt_;
};

TEST_F(JpegDecodeTest, StreamExceptionPassesThroughTheDecoderUnchanged) {
    JpegSpec spec;
    spec.width = 64;
    spec.height = 64;
    Bytes jpeg = makeJpeg(spec);
    for (std::size_t failAt : {std::size_t{0}, std::size_t{10}, jpeg.size() / 2}) {
        FailingStream stream(jpeg, failAt);
        try {
            // FastImage is built directly, without RasterImage around it. Catching just
            // IOException means that an exception converted to another type fails the test.
            image::FastImage image(stream, image::DecodeJPEG, image::decoders::kAll, false);
            ADD_FAILURE() << "decoded despite a failing stream";
        } catch (const IOException& failure) {
            ASSERT_NE(failure.detail(), nullptr);
            EXPECT_EQ(failure.detail()->text(), "device gone");
        }
    }
}

TEST_F(JpegDecodeTest, MetadataReadingKeepsExiv2ImageAndSharesItWithClones) {
    // After the Exif identifier comes a minimal TIFF structure: the little-endian mark, 42, the
    // offset 8 of the first directory and an entry count of zero.
    const Segment exif{JPEG_APP0 + 1, {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0}};
    Bytes jpeg = withSegments({exif, tagSegment({0x51})});
    image::RasterImage image = decode(jpeg, true);
    ASSERT_NE(image.image().metadata(), nullptr);
    EXPECT_NE(image.image().metadata()->image(), nullptr);
    EXPECT_EQ(image.image().exifSegments().size(), 1u);
    EXPECT_TRUE(image.tagPayload().isOptimized());
    // Equal pointers, not equal contents, are tested here: the clone shares the metadata object
    // and the Exif bytes.
    auto copy = image.image().clone();
    EXPECT_EQ(copy->metadata(), image.image().metadata());
    ASSERT_EQ(copy->exifSegments().size(), 1u);
    EXPECT_EQ(copy->exifSegments()[0].data, image.image().exifSegments()[0].data);

    // Without metadata the clone carries no Exif segments, although a decoded image itself keeps
    // them even when metadata is not read.
    image::RasterImage plain = decode(jpeg, false);
    EXPECT_EQ(plain.image().metadata(), nullptr);
    EXPECT_TRUE(plain.image().clone()->exifSegments().empty());
}

TEST_F(JpegDecodeTest, CloneIsDeep) {
    JpegSpec spec;
    spec.width = 40;
    spec.height = 10;
    spec.segments = {tagSegment({0x51, 7}), iccChunk(1, 1, {1, 2, 3}), {JPEG_APP0 + 13, {1}}};
    spec.input = JCS_CMYK;
    spec.stored = JCS_YCCK;
    image::RasterImage image = decode(makeJpeg(spec));
    const image::FastImage& source = image.image();
    auto copy = source.clone();
    ASSERT_NE(copy->pixels(), nullptr);
    EXPECT_NE(copy->pixels(), source.pixels());
    EXPECT_EQ(copy->pixelFormat(), image::PixelFormat::CMYK);
    EXPECT_EQ(copy->width(), 40);
    EXPECT_EQ(copy->height(), 10);
    for (int y = 0; y < 10; ++y) {
        // A row holds 40 x 4 = 160 bytes of samples. Comparing row by row leaves out the padding
        // up to each stride.
        EXPECT_EQ(std::memcmp(copy->pixels() + y * copy->stride(), source.pixels() + y * source.stride(), 160), 0);
    }
    ASSERT_EQ(copy->iccProfileSize(), 3u);
    EXPECT_NE(copy->iccProfile(), source.iccProfile());
    EXPECT_EQ(Bytes(copy->iccProfile(), copy->iccProfile() + 3), (Bytes{1, 2, 3}));
    EXPECT_EQ(Bytes(copy->tagPayload().bytes(), copy->tagPayload().bytes() + 2), (Bytes{0x51, 7}));
    EXPECT_EQ(copy->app13Segments().size(), 1u);
}

}  // namespace
}  // namespace kq::test

/*
 * Checks that the tag stored in a PNG or JPEG reads the same by each route. The first two tests
 * build small files, damage some of them, and compare the header reader with a full decode. Where
 * the image data is broken or the end is cut off after the tag, the header reader must still give
 * the tag though the decode fails. The last test splices a tag written by the codec into a file,
 * at the place the codec's own search reports, and reads it back by all three routes.
 */
#include "image/ImageTag.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <optional>
#include <png.h>
#include <tuple>

#include "CodecFixtures.h"
#include "JpegFixtures.h"
#include "common/Exception.h"
#include "common/MemoryInputStream.h"
#include "image/PixelFormat.h"
#include "image/TagCodec.h"

namespace kq::test {
namespace {

// The header readers must find what the decoders find, and keep finding it where only the image
// data is damaged.
struct TagCase {
    const char* label;
    Bytes file;
    // Empty bytes and nullopt are different answers: the first is a file that reads well and has
    // no tag, or an empty one; the second is a file that could not be read.
    std::optional<Bytes> header;   // from the header reader; nullopt: it throws
    std::optional<Bytes> decoder;  // from the full decode; nullopt: it fails
};

std::optional<Bytes> headerTag(const Bytes& file, bool png) {
    MemoryInputStream stream(file.data(), file.size());
    try {
        image::TagPayload payload = png ? image::readPngTagFromHeader(stream) : image::readJpegTagFromHeader(stream);
        return payload.empty() ? Bytes{} : Bytes(payload.bytes(), payload.bytes() + payload.size());
    } catch (const RasterImageException&) {
        return std::nullopt;
    }
}

std::optional<Bytes> decodedTag(const Bytes& file, bool png) {
    Decoded decoded = decode(file, png ? image::DecodePNG : image::DecodeJPEG);
    if (!decoded.image) return std::nullopt;
    const image::TagPayload& payload = decoded.image->tagPayload();
    return payload.empty() ? Bytes{} : Bytes(payload.bytes(), payload.bytes() + payload.size());
}

void expectCases(const std::vector<TagCase>& cases, bool png) {
    for (const TagCase& c : cases) {
        EXPECT_EQ(headerTag(c.file, png), c.header) << c.label;
        EXPECT_EQ(decodedTag(c.file, png), c.decoder) << c.label;
    }
}

Bytes smallPng() {
    PngFixture fixture;
    fixture.width = 2;
    fixture.height = 2;
    fixture.colourType = PNG_COLOR_TYPE_GRAY;
    fixture.rows = {{10, 20}, {30, 40}};
    return makePng(fixture);
}

Bytes cut(Bytes file, std::size_t size) {
    file.resize(size);
    return file;
}

// The IDAT data's first byte, flipped: the zlib stream no longer inflates.
Bytes damagedImageData(Bytes file) {
    // findChunk() gives the offset of the length field, so 8 skips four bytes of length and four
    // of type. The chunk's CRC is left as it was.
    file[findChunk(file, "IDAT") + 8] ^= 0xFF;
    return file;
}

TEST(ImageTagTest, PngHeaderReaderFindsTheDecodersTagWithoutDecoding) {
    const Bytes plain = smallPng();
    const Bytes early = spliceChunk(plain, ChunkPlace::AfterHeader, "kqVl", {0x81, 7});
    const Bytes late = spliceChunk(plain, ChunkPlace::BeforeEnd, "kqVl", {0x51});
    const Bytes both = spliceChunk(early, ChunkPlace::BeforeEnd, "kqVl", {0x31});
    Bytes badCrc = early;
    // 8 + 2 steps over length, type and the two data bytes 0x81 and 7.
    badCrc[findChunk(badCrc, "kqVl") + 8 + 2] ^= 0xFF;      // the CRC's first byte
    // IEND has no data, so it takes 12 bytes: four each for length, type and CRC.
    const Bytes lateThenCut = cut(late, late.size() - 12);  // IEND gone

    expectCases(
        {
            {"no tag", plain, Bytes{}, Bytes{}},
            {"before the image data", early, Bytes{0x81, 7}, Bytes{0x81, 7}},
            {"after the image data", late, Bytes{0x51}, Bytes{0x51}},
            {"the later of two", both, Bytes{0x31}, Bytes{0x31}},
            {"empty chunk", spliceChunk(plain, ChunkPlace::AfterHeader, "kqVl", {}), Bytes{}, Bytes{}},
            {"other letter case", spliceChunk(plain, ChunkPlace::AfterHeader, "kqvl", {0x81}), Bytes{}, Bytes{}},
            {"bad CRC, kept as by the decoder", badCrc, Bytes{0x81, 7}, Bytes{0x81, 7}},
            {"damaged image data", damagedImageData(early), Bytes{0x81, 7}, std::nullopt},
            {"cut after the tag", lateThenCut, Bytes{0x51}, std::nullopt},
            {"cut inside the header", cut(early, 20), std::nullopt, std::nullopt},
            {"not a PNG", Bytes(64, 'x'), std::nullopt, std::nullopt},
        },
        true);
}

TEST(ImageTagTest, JpegHeaderReaderFindsTheDecodersTagWithoutDecoding) {
    auto tagged = [](std::vector<Segment> segments) {
        JpegSpec spec;
        spec.segments = std::move(segments);
        return makeJpeg(spec);
    };
    const Bytes one = tagged({tagSegment({0x81})});
    Bytes damagedScan = one;
    // A marker the decoder cannot take, right where the entropy-coded data begins.
    std::size_t scan = firstScanData(damagedScan);
    // A length field of 2 counts just itself, so the inserted segment has no body. The insertion
    // leaves the header before it untouched, which is why the header reader still finds the tag.
    damagedScan.insert(damagedScan.begin() + static_cast<std::ptrdiff_t>(scan), {0xFF, 0xC8, 0x00, 0x02});

    // The tag counts only in APP0 and with its exact identifier: the same data in APP1, or the
    // identifier in another letter case, must read as no tag and not as an error.
    expectCases(
        {
            {"no tag", tagged({}), Bytes{}, Bytes{}},
            {"one tag", one, Bytes{0x81}, Bytes{0x81}},
            {"the later of two", tagged({tagSegment({0x51, 1}), {JPEG_APP0 + 1, {'x'}}, tagSegment({0xA1, 2})}),
             Bytes{0xA1, 2}, Bytes{0xA1, 2}},
            {"another identifier", tagged({{JPEG_APP0, {'k', 'q', 'v', 'l', 0, 0x81}}}), Bytes{}, Bytes{}},
            {"not in APP0", tagged({{JPEG_APP0 + 1, tagSegmentData({0x81})}}), Bytes{}, Bytes{}},
            {"damaged scan data", damagedScan, Bytes{0x81}, std::nullopt},
            {"cut inside the header", cut(one, 40), std::nullopt, std::nullopt},
            {"not a JPEG", Bytes(64, 'x'), std::nullopt, std::nullopt},
        },
        false);
}

class MemoryImage : public image::tag::RandomAccessImage {
public:
    explicit MemoryImage(const Bytes& bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    bool read(uint64_t offset, void* buffer, std::size_t count) const override {
        // Checking the offset first keeps the subtraction from wrapping below zero. With 10 bytes,
        // a read of 3 at offset 8 is refused, as 3 is more than the 2 left; a read of 0 at offset
        // 10 succeeds.
        if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), count, static_cast<uint8_t*>(buffer));
        return true;
    }

private:
    // Not a copy: the vector has to outlive this object. The last test keeps file and written
    // alive for as long as it reads through them.
    const Bytes& bytes_;
};

// What the writer's side of the codec stores, every reader finds: the header readers, the
// decoders and the writer's own walk, whether the tag is new or replaces a stored one.
TEST(ImageTagTest, WhatTheCodecWritesEveryReaderFinds) {
    JpegSpec spec;
    const Bytes jpeg = makeJpeg(spec);
    spec.segments = {tagSegment({0x51, 9}), {JPEG_APP0 + 1, {'x'}}};
    const Bytes taggedJpeg = makeJpeg(spec);
    const Bytes png = smallPng();
    const Bytes taggedPng = spliceChunk(png, ChunkPlace::BeforeEnd, "kqVl", {0x51, 9});

    Bytes payload{0x40, 3};
    image::tag::setOptimized(payload, true);
    image::tag::setJpegQuality(payload, 9);
    // Together the two setters must turn 0x40 into 0x91 and leave the second byte, 3, alone.
    // ASSERT, since the loop below writes this payload and looks for it again.
    ASSERT_EQ(payload, (Bytes{0x91, 3}));

    for (const auto& [label, file, isPng] : std::vector<std::tuple<const char*, Bytes, bool>>{
             {"JPEG, new tag", jpeg, false},
             {"JPEG, tag replaced", taggedJpeg, false},
             {"PNG, new tag", png, true},
             {"PNG, tag replaced", taggedPng, true},
         }) {
        SCOPED_TRACE(label);
        MemoryImage image(file);
        image::tag::TagPlace place = isPng ? image::tag::locatePngTag(image) : image::tag::locateJpegTag(image);
        EXPECT_EQ(place.found(), file == taggedJpeg || file == taggedPng);
        if (place.found()) {
            EXPECT_EQ(place.payload, (Bytes{0x51, 9}));
        }
        const Bytes piece = isPng ? image::tag::pngTagChunk(payload) : image::tag::jpegTagSegment(payload);
        // A stored tag is replaced from begin up to end. Without one, from and to are both
        // insertAt, so nothing is dropped and the new piece goes in between.
        const auto from = static_cast<std::ptrdiff_t>(place.found() ? place.begin : place.insertAt);
        const auto to = static_cast<std::ptrdiff_t>(place.found() ? place.end : place.insertAt);
        Bytes written(file.begin(), file.begin() + from);
        written.insert(written.end(), piece.begin(), piece.end());
        written.insert(written.end(), file.begin() + to, file.end());

        EXPECT_EQ(headerTag(written, isPng), payload);
        EXPECT_EQ(decodedTag(written, isPng), payload);
        MemoryImage again(written);
        image::tag::TagPlace found = isPng ? image::tag::locatePngTag(again) : image::tag::locateJpegTag(again);
        EXPECT_EQ(found.payload, payload);
        // The search must report the tag where it was put, so that a second write would replace
        // this one instead of adding another.
        EXPECT_EQ(found.begin, static_cast<uint64_t>(from));
    }
}

}  // namespace
}  // namespace kq::test

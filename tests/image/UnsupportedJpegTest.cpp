/*
 * Checks that isUnsupportedJpeg answers true just for whole, consistent JPEGs in a coding the
 * decoder cannot read. Samples are loaded into strings, and further cases are made from them by
 * changing a few bytes at offsets that segmentAt finds. False covers two outcomes, a JPEG the
 * decoder reads and input that is malformed or cut short, so it does not mean that the image can
 * be decoded.
 */
#include "image/UnsupportedJpeg.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "common/MemoryInputStream.h"

namespace kq::image {
namespace {

const std::filesystem::path kJpegDir = std::filesystem::path(KQ_TEST_DATA_DIR) / "jpeg";

std::string bytesOf(const char* name) {
    std::ifstream in(kJpegDir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool unsupported(const std::string& bytes) {
    MemoryInputStream stream(bytes.data(), bytes.size());
    return isUnsupportedJpeg(stream);
}

// The offset of the first marker `code` among the header segments.
std::size_t segmentAt(const std::string& bytes, unsigned char code) {
    // Offset 2 skips the start-of-image marker. Each step adds the marker's two bytes to the
    // big-endian length, which counts itself: length bytes 00 43 give 2 + 67 = 69. If the code is
    // absent, the result is merely where the walk stopped, so ask for one the header has.
    std::size_t at = 2;
    while (at + 4 <= bytes.size() && static_cast<unsigned char>(bytes[at + 1]) != code) {
        at += 2 + (static_cast<unsigned char>(bytes[at + 2]) << 8 | static_cast<unsigned char>(bytes[at + 3]));
    }
    return at;
}

// A one-frame hierarchical image: the baseline sample's frame as an extended one (the same
// bit stream), behind a DHP segment that declares the same size and components.
std::string hierarchicalFrom(std::string bytes) {
    std::size_t sof = segmentAt(bytes, 0xC0);
    bytes[sof + 1] = static_cast<char>(0xC1);
    std::string dhp = bytes.substr(
        sof, 2 + (static_cast<unsigned char>(bytes[sof + 2]) << 8 | static_cast<unsigned char>(bytes[sof + 3])));
    dhp[1] = static_cast<char>(0xDE);
    // Bytes 0 to 9 hold marker, length, precision, height, width and component count. Three bytes
    // per component follow, the table number last, hence 12, 15, 18.
    for (std::size_t table = 12; table < dhp.size(); table += 3) dhp[table] = 0;  // DHP names no quantization tables
    return bytes.insert(sof, dhp);
}

TEST(UnsupportedJpeg, WellFormedFilesOfCodingsTheDecoderLacks) {
    const std::string extended = bytesOf("dcmtk-extended12.jpg");
    const std::string baseline = bytesOf("testorig.jpg");
    std::string junkBetween = extended;
    // The explicit length 1 matters: without it the literal would count as an empty string and
    // nothing would be inserted.
    junkBetween.insert(segmentAt(extended, 0xC1), "\x00", 1);
    std::string badFrameLength = extended;
    // The low length byte. A frame header's length is 8 plus 3 per component, so a one-component
    // frame's 11 becomes 14, which no longer fits its count.
    badFrameLength[segmentAt(extended, 0xC1) + 3] += 3;
    std::string scanOfAnotherComponent = bytesOf("dcmtk-lossless.jpg");
    // Byte 5 of a scan header is its first component selector.
    scanOfAnotherComponent[segmentAt(scanOfAnotherComponent, 0xDA) + 5] = 9;
    std::string baselineOf12Bits = extended;
    baselineOf12Bits[segmentAt(extended, 0xC1) + 1] = static_cast<char>(0xC0);
    std::string differentialAlone = bytesOf("dcmtk-lossless.jpg");
    differentialAlone[segmentAt(differentialAlone, 0xC3) + 1] = static_cast<char>(0xC7);

    struct Case {
        const char* what;
        std::string bytes;
        bool unsupported;
    } cases[] = {
        {"12-bit extended (SOF1)", extended, true},
        {"12-bit progressive (SOF2)", bytesOf("dcmtk-progressive12.jpg"), true},
        {"12-bit with an ICC profile", bytesOf("monkey12.jpg"), true},
        {"lossless (SOF3)", bytesOf("dcmtk-lossless.jpg"), true},
        {"16-bit lossless", bytesOf("jpeg_lossless_sel1.jpg"), true},
        {"hierarchical", hierarchicalFrom(baseline), true},
        {"baseline, which the decoder reads", baseline, false},
        {"arithmetic progressive, which it reads", bytesOf("arith-progressive.jpg"), false},
        {"cut inside the scan", extended.substr(0, extended.size() / 2), false},
        {"cut inside the header", extended.substr(0, segmentAt(extended, 0xDA) + 4), false},
        {"no end of image", extended.substr(0, extended.size() - 2), false},
        {"bytes between segments", junkBetween, false},
        {"a frame length that disagrees", badFrameLength, false},
        {"a scan of a component the frame lacks", scanOfAnotherComponent, false},
        {"12 bits in a baseline frame", baselineOf12Bits, false},
        {"a differential frame outside a hierarchy", differentialAlone, false},
        {"not a JPEG", "GIF89a", false},
        {"empty", "", false},
    };
    for (const Case& c : cases) EXPECT_EQ(unsupported(c.bytes), c.unsupported) << c.what;
}

}  // namespace
}  // namespace kq::image

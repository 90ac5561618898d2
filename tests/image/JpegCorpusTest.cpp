/*
 * Decodes the JPEG samples in the data folder and checks what comes out. The first test walks the
 * folder, sums up each file as a word or the decoder's message, and compares that with a table of
 * known names. The second decodes single files through decodeFile() and looks at the profile and
 * segments kept from them.
 */
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "image/RasterImage.h"
#include "image/all/AllDecoders.h"
#include "support/ScratchDir.h"

namespace kq::test {
namespace {

const std::filesystem::path kJpegDir = std::filesystem::path(KQ_TEST_DATA_DIR) / "jpeg";

// What a file gives: its pixel format, or the decoder's message.
std::string outcomeOf(const std::filesystem::path& path) {
    // Opened outside the try, so an exception from opening the file leaves the function and is not
    // taken for a decoder's answer.
    FileInputStream stream(path);
    try {
        image::RasterImage image(stream, image::DecodeJPEG, image::decoders::kAll, false);
        const image::FastImage& decoded = image.image();
        // "empty", like the other odd texts below, matches neither the table nor the list for new
        // files, so a decode that returns a malformed image still fails the test.
        if (!decoded.pixels() || decoded.width() <= 0 || decoded.height() <= 0) return "empty";
        // A row needs width times the pixel size: 100 pixels of 3 bytes take at least 300.
        if (decoded.stride() < decoded.width() * image::bytesPerPixel(decoded.pixelFormat())) return "narrow rows";
        switch (decoded.pixelFormat()) {
            case image::PixelFormat::Grey: return "Grey";
            case image::PixelFormat::RGB: return "RGB";
            case image::PixelFormat::CMYK: return "CMYK";
            default: return "unexpected format";
        }
    } catch (const RasterImageException& failure) {
        return failure.detail() ? failure.detail()->text() : "no detail";
    }
}

class JpegCorpus : public TempFilesTest {};

TEST_F(JpegCorpus, EveryFileDecodesOrFailsCleanly) {
    const std::map<std::string, std::string> expected = {
        {"app13-multiple.jpg", "RGB"},
        {"dcmtk-extended12.jpg", "JPEG read error"},     // 12-bit samples
        {"dcmtk-lossless.jpg", "JPEG read error"},       // lossless coding
        {"dcmtk-progressive12.jpg", "JPEG read error"},  // 12-bit samples
        {"arith-progressive.jpg", "RGB"},
        {"flower2.jpg", "RGB"},
        {"hopper_gray.jpg", "Grey"},
        {"icc-after-SOF.jpg", "Grey"},
        {"icc_chunk_order.jpeg", "RGB"},
        {"icc_missing_chunk.jpeg", "RGB"},
        {"jpeg_ff00_header.jpg", "RGB"},
        {"jpeg_lossless_sel1.jpg", "JPEG read error"},  // lossless coding
        {"jpg-cmyk-1.jpg", "CMYK"},
        {"junk_jpeg_header.jpg", "RGB"},
        {"missing-sos.jpg", "JPEG read error"},
        {"monkey12.jpg", "JPEG read error"},  // 12-bit samples
        {"multiple_exif.jpg", "Grey"},
        {"pil_sample_cmyk.jpg", "CMYK"},
        {"progressive3.jpg", "RGB"},
        {"sugarshack_bad_mpo_header.jpg", "RGB"},
        {"testimgari.jpg", "RGB"},
        {"testorig.jpg", "RGB"},
        {"truncated_app14.jpg", "RGB"},
        {"truncated_jpeg.jpg", "RGB"},
        {"ultrahdr.jpg", "RGB"},
        {"xmp_padded.jpg", "RGB"},
    };
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kJpegDir)) {
        std::string name = entry.path().filename().string();
        auto known = expected.find(name);
        std::string outcome = outcomeOf(entry.path());
        if (known == expected.end()) {
            // A new sample must at least decode or fail with a decoder message.
            EXPECT_TRUE(outcome == "Grey" || outcome == "RGB" || outcome == "CMYK" || outcome == "JPEG read error" ||
                        outcome == "Out of memory")
                << name << ": " << outcome;
        } else {
            EXPECT_EQ(outcome, known->second) << name;
            ++seen;
        }
    }
    // Catches a listed file that is gone from the folder, which the walk alone would not notice.
    EXPECT_EQ(seen, static_cast<int>(expected.size()));
}

// The holder owns the image behind the returned reference. The next call with the same holder
// replaces it, so a reference from an earlier call must not be used after that.
const image::FastImage& decodeFile(const char* name, std::unique_ptr<image::RasterImage>& holder) {
    FileInputStream stream(kJpegDir / name);
    holder = std::make_unique<image::RasterImage>(stream, image::DecodeJPEG, image::decoders::kAll, false);
    return holder->image();
}

TEST_F(JpegCorpus, RealFilesKeepTheirProfilesAndSegments) {
    std::unique_ptr<image::RasterImage> holder;
    // 254 one-byte chunks stored out of order; chunk n holds the byte n.
    const image::FastImage& ordered = decodeFile("icc_chunk_order.jpeg", holder);
    ASSERT_EQ(ordered.iccProfileSize(), 254u);
    // Index 0 holds 1 and index 253 holds 254, so a chunk joined in the wrong place shows.
    for (uint32_t i = 0; i < 254; ++i) ASSERT_EQ(ordered.iccProfile()[i], i + 1) << i;

    // A gap in the chunks drops the whole profile, while the file itself still decodes, as RGB in
    // the table above.
    EXPECT_EQ(decodeFile("icc_missing_chunk.jpeg", holder).iccProfile(), nullptr);

    const image::FastImage& ycck = decodeFile("pil_sample_cmyk.jpg", holder);
    EXPECT_FALSE(ycck.app13Segments().empty());
    EXPECT_FALSE(ycck.exifSegments().empty());

    EXPECT_EQ(decodeFile("multiple_exif.jpg", holder).exifSegments().size(), 2u);
    EXPECT_TRUE(decodeFile("flower2.jpg", holder).app13Segments().empty());  // RGB keeps no APP13
}

}  // namespace
}  // namespace kq::test

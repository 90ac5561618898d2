#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/FileInputStream.h"
#include "image/ImageTag.h"
#include "image/TagPayload.h"
#include "report/FileTagReader.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

const fs::path kData = KQ_TEST_DATA_DIR;
const std::string kWriter = std::string(KQ_BIN_DIR) + "/kqtagwrite";

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> imagesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The tag as the image layer reads it from the header, or nothing when it cannot read one.
std::optional<image::TagPayload> tagOf(const fs::path& path, bool png) {
    try {
        FileInputStream stream(path);
        return png ? image::readPngTagFromHeader(stream) : image::readJpegTagFromHeader(stream);
    } catch (...) {
        return std::nullopt;
    }
}

uint8_t firstByte(const image::TagPayload& payload) { return payload.size() == 0 ? 0 : payload.bytes()[0]; }

// Where two byte strings differ: the common prefix and suffix lengths.
std::pair<std::size_t, std::size_t> commonEnds(const std::string& a, const std::string& b) {
    std::size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    std::size_t suffix = 0;
    while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
           a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
        ++suffix;
    }
    return {prefix, suffix};
}

class ImageWriteTest : public kq::test::ScratchDirTest, public ::testing::WithParamInterface<bool> {
protected:
    bool png() const { return GetParam(); }
    fs::path folder() const { return kData / (png() ? "png" : "jpeg"); }
    // What the writer adds to an image without a tag: exactly one segment or chunk.
    std::string segmentFor(uint8_t payload) const {
        if (!png()) return std::string("\xFF\xE0\x00\x08KQVL\0", 9) + static_cast<char>(payload);
        return std::string("\0\0\0\1kqVl", 8) + static_cast<char>(payload);  // the CRC follows
    }
};

// Over every image of the corpus: the tag is added among the header segments or chunks, every
// other byte stays, the reader reads it back, and a second write replaces it in place.
// The corpus images a write refuses, and why: a header that cannot be walked, or an image the
// reader does not decode (so a tag written into it would never read back), found in the original
// before anything is written: a bad CRC, a missing IDAT or a bad IHDR does not decode; a lossless
// or 12-bit JPEG is well formed, of a coding the decoder lacks. Every other image takes the tag.
const std::string kUndecodable = "the original image does not decode";
const std::string kUnsupportedCoding =
    "the image's coding is not supported: 12-bit samples, lossless or hierarchical JPEG";
const std::map<std::string, std::string> kRefused = {
    {"huge_iTXt_chunk.png", "a chunk runs past the end of the file"},
    {"truncated_end_chunk.png", "the chunk list ends before IEND"},
    {"xcrn0g04.png", "no PNG signature"},
    {"xcsn0g01.png", kUndecodable},
    {"xdtn0g01.png", kUndecodable},
    {"xhdn0g08.png", kUndecodable},
    {"jpeg_lossless_sel1.jpg", kUnsupportedCoding},
    {"monkey12.jpg", kUnsupportedCoding},
    {"dcmtk-extended12.jpg", kUnsupportedCoding},
    {"dcmtk-lossless.jpg", kUnsupportedCoding},
    {"dcmtk-progressive12.jpg", kUnsupportedCoding},
    {"junk_jpeg_header.jpg", "a header segment does not begin with a marker"},
    {"missing-sos.jpg", "no image data before the end of the image"},
    {"truncated_app14.jpg", "a header segment does not begin with a marker"},
};

TEST_P(ImageWriteTest, WritesTheTagAndLeavesEveryOtherByte) {
    std::size_t written = 0;
    std::size_t refused = 0;
    std::vector<fs::path> images = imagesIn(folder());
    for (const fs::path& source : images) {
        SCOPED_TRACE(source.filename().string());
        fs::path file = dir_ / (std::string("image") + (png() ? ".png" : ".jpg"));
        fs::copy_file(source, file, fs::copy_options::overwrite_existing);
        const std::string before = bytesOf(file);
        std::optional<image::TagPayload> stored = tagOf(file, png());
        auto run = test::runProgram(kWriter, {"--optimized", "on", "--jpeg-quality", "9", file.string()});
        auto refusal = kRefused.find(source.filename().string());
        if (run.exitCode != 0) {
            // Refused as damaged or not an image, or because the reader cannot read the tag in
            // the new file, and left as it was.
            EXPECT_EQ(run.exitCode, 1) << run.err;
            ASSERT_NE(refusal, kRefused.end()) << run.err;
            EXPECT_NE(run.err.find("kqtagwrite: " + file.string() + ": "), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(refusal->second), std::string::npos) << run.err;
            EXPECT_EQ(run.err.find("the new file"), std::string::npos) << run.err;
            EXPECT_EQ(bytesOf(file), before);
            ++refused;
            continue;
        }
        EXPECT_EQ(refusal, kRefused.end()) << "written";
        ++written;
        const std::string after = bytesOf(file);
        // The image layer reads the tag back, wherever it could read the original's header (a
        // lossless JPEG, for one, it cannot).
        std::optional<image::TagPayload> read = tagOf(file, png());
        ASSERT_EQ(read.has_value(), stored.has_value());
        if (read) {
            EXPECT_EQ(firstByte(*read) | 0x0E, 0x9F) << "optimized, quality 9, other bits as stored";
            EXPECT_TRUE(read->isOptimized());
            EXPECT_EQ(read->jpegQuality(), 9);
        }
        auto [prefix, suffix] = commonEnds(before, after);
        std::string segment = segmentFor(static_cast<char>(0x91));
        std::size_t added = segment.size() + (png() ? 4 : 0);
        if (!stored || stored->empty()) {
            // Inserted whole: the old bytes on both sides of it, unchanged.
            ASSERT_EQ(after.size(), before.size() + added);
            std::size_t at = std::min(prefix, before.size());
            // The common prefix may run into the new segment where its first bytes repeat what
            // followed; step back to where the segment starts.
            while (at > 0 && after.compare(at, segment.size(), segment) != 0) --at;
            ASSERT_EQ(after.compare(at, segment.size(), segment), 0);
            EXPECT_EQ(after.substr(0, at), before.substr(0, at));
            EXPECT_EQ(after.substr(at + added), before.substr(at));
        } else {
            EXPECT_EQ(after.size(), before.size()) << "a one-byte payload change keeps the size";
            EXPECT_LE(after.size() - prefix - suffix, png() ? 5u : 1u);
        }
        // The report's own reader agrees, from the header as --fast reads it.
        report::FileTagReader reader(file, png() ? kinds::ExtensionKind::kPng : kinds::ExtensionKind::kJpeg,
                                     report::ImageReading{true, true});
        EXPECT_EQ(reader.status(), stored ? report::TagStatus::kTagged : report::TagStatus::kUnreadable);

        // Written again: replaced where it stands, nothing else moves.
        ASSERT_EQ(test::runProgram(kWriter, {"--jpeg-quality", "3", file.string()}).exitCode, 0);
        const std::string again = bytesOf(file);
        ASSERT_EQ(again.size(), after.size());
        auto [prefix2, suffix2] = commonEnds(after, again);
        EXPECT_LE(again.size() - prefix2 - suffix2, png() ? 5u : 1u);
        std::optional<image::TagPayload> reread = tagOf(file, png());
        ASSERT_EQ(reread.has_value(), stored.has_value());
        if (reread) {
            EXPECT_TRUE(reread->isOptimized());
            EXPECT_EQ(reread->jpegQuality(), 3);
        }
    }
    // A few corpus files are damaged on purpose; all others must take the tag.
    EXPECT_EQ(written + refused, images.size());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImageWriteTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "png" : "jpeg"; });

TEST(ImageWriteOptionsTest, OnlyTheImageFieldsApply) {
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {"--dpi", "96", "photo.jpg"},
             {"--tag-version", "D7.0.5", "image.png"},
             {"--optimized", "on", "letter.docx"},
             {"--optimized", "maybe", "photo.jpg"},
             {"--jpeg-quality", "16", "image.png"},
         }) {
        auto run = test::runProgram(kWriter, arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments.front() << run.err;
        EXPECT_TRUE(run.err.ends_with("\nTry 'kqtagwrite --help'\n")) << run.err;
    }
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// A signed Office file is refused untouched, since the write would break its signature; with
// --break-signatures it is written and the warning says the signature broke. A signed PDF is
// updated, which keeps its signature, so nothing is said. An unsigned file says nothing.
TEST(SignedWriteTest, SignedOfficeFilesAreRefusedUnlessSignaturesMayBreak) {
    test::ScratchDir scratch;
    const fs::path& dir = scratch.path();
    const std::string refusal =
        ": the file is digitally signed; writing the tag would break its signature (--break-signatures writes it "
        "anyway)\n";
    const std::string warning = ": warning: the file was digitally signed; its signature no longer verifies\n";
    struct Case {
        fs::path source;
        bool isSignedOffice;
    } cases[] = {
        {kData / "ooxml/ms-office-2010-signed.docx", true},
        {kData / "ooxml/ms-office-2010-signed.pptx", true},
        {kData / "ooxml/hello-world-signed.xlsx", true},
        // Its origin moved out of _xmlsignatures/ and its relationship retargeted: found by the type.
        {kData / "ooxml/hello-world-signed-moved-origin.xlsx", true},
        {kData / "pdf/signed_verified.pdf", false},
        {fs::path(KQ_SOURCE_DIR) / "examples/letter.docx", false},
        {fs::path(KQ_SOURCE_DIR) / "examples/report-untagged.pdf", false},
    };
    for (const Case& c : cases) {
        fs::path file = dir / c.source.filename();
        fs::copy_file(c.source, file, fs::copy_options::overwrite_existing);
        const std::string before = test::slurp(file);
        auto run = test::runProgram(kWriter, {"--allow-jpeg", "on", file.string()});
        if (c.isSignedOffice) {
            EXPECT_EQ(run.exitCode, 1) << file;
            EXPECT_EQ(run.err, "kqtagwrite: " + file.string() + refusal);
            EXPECT_EQ(test::slurp(file), before) << file << " was touched";
            run = test::runProgram(kWriter, {"--break-signatures", "--allow-jpeg", "on", file.string()});
            EXPECT_EQ(run.exitCode, 0) << file << run.err;
            EXPECT_EQ(run.err, "kqtagwrite: " + file.string() + warning);
            EXPECT_NE(test::slurp(file), before) << file << " was not written";
        } else {
            EXPECT_EQ(run.exitCode, 0) << file << run.err;
            EXPECT_EQ(run.err, "") << file;
        }
    }
}

}  // namespace
}  // namespace kq

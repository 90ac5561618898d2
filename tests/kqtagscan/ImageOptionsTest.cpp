/*
 * Runs the scanner as a program over sample images and checks how --png and --fast change its
 * rows. SetUp gives each test its own tree with the example files and four PNG cases under all/: a
 * tag near the front, a tag near the end, no tag, and no PNG at all. On those files both modes
 * must print the same; only the test that adds damaged image data expects them to differ.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <string>

#include "image/CodecFixtures.h"
#include "image/JpegFixtures.h"
#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::runScanner;
using test::ScanTree;

const fs::path kExamples = KQ_EXAMPLES_DIR;

std::string text(const test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

test::Bytes bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return test::Bytes(std::istreambuf_iterator<char>(in), {});
}

test::Bytes grey2x2() {
    test::PngFixture fixture;
    fixture.width = 2;
    fixture.height = 2;
    fixture.colourType = PNG_COLOR_TYPE_GRAY;
    fixture.rows = {{10, 20}, {30, 40}};
    return test::makePng(fixture);
}

class ImageOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const fs::directory_entry& entry : fs::directory_iterator(kExamples)) {
            if (entry.is_regular_file()) tree_.copy(entry.path(), "all/" + entry.path().filename().string());
        }
        test::Bytes png = grey2x2();
        // The rows expected below show the byte 0x81 as 8 and tagged, and 0x50 as 5 and untagged.
        tree_.write("all/early.png", text(test::spliceChunk(png, test::ChunkPlace::AfterHeader, "kqVl", {0x81})));
        // Here the tag follows the image data, so a reader that stops at the pixels misses it. The
        // upper-case extension checks that names match in either case.
        tree_.write("all/late.PNG", text(test::spliceChunk(png, test::ChunkPlace::BeforeEnd, "kqVl", {0x50})));
        tree_.write("all/plain.png", text(png));
        tree_.write("all/not-a-png.png", "GIF89a");
    }

    ScanTree tree_;
};

TEST_F(ImageOptionsTest, PngFilesHaveRowsOnlyWithPng) {
    // Sizes come from the disk because the length of the compressed image data is up to the PNG
    // library.
    const std::string early = std::to_string(fs::file_size(tree_.root() / "all/early.png"));
    const std::string late = std::to_string(fs::file_size(tree_.root() / "all/late.PNG"));
    const std::string plain = std::to_string(fs::file_size(tree_.root() / "all/plain.png"));
    for (bool fast : {false, true}) {
        std::vector<std::string> arguments = {"--no-progress", "--png", "--format", "csv", "all"};
        if (fast) arguments.push_back("--fast");
        ProgramResult result = runScanner(arguments, tree_.root());
        const char* mode = fast ? "--fast" : "default";
        ASSERT_EQ(result.exitCode, 1) << result.err;  // not-a-png.png could not be checked
        EXPECT_NE(result.out.find("all,early.png,Y,,," + early + ",,,,,,,,,8,tagged,\r\n"), std::string::npos) << mode;
        EXPECT_NE(result.out.find("all,late.PNG,,,," + late + ",,,,,,,,,5,untagged,\r\n"), std::string::npos) << mode;
        EXPECT_NE(result.out.find("all,plain.png,,,," + plain + ",,,,,,,,,,untagged,\r\n"), std::string::npos) << mode;
        EXPECT_NE(result.out.find("all,not-a-png.png,,,,6,,,,,,,,,,unreadable,not a file of its kind\r\n"),
                  std::string::npos)
            << mode;
    }
    ProgramResult jsonl = runScanner({"--no-progress", "--png", "--format", "jsonl", "all/early.png"}, tree_.root());
    EXPECT_NE(jsonl.out.find("\"kind\":\"png\""), std::string::npos) << jsonl.out;

    // Searching for the bare extensions also covers not-a-png.png, which must get no row, not even
    // an unreadable one.
    ProgramResult without = runScanner({"--no-progress", "all"}, tree_.root());
    EXPECT_EQ(without.out.find(".png"), std::string::npos);
    EXPECT_EQ(without.out.find(".PNG"), std::string::npos);
}

TEST_F(ImageOptionsTest, FastPrintsWhatTheDefaultPrintsForSoundFiles) {
    for (const char* format : {"kq", "jsonl"}) {
        ProgramResult decoded = runScanner({"--no-progress", "--png", "--format", format, "all"}, tree_.root());
        ProgramResult fast = runScanner({"--no-progress", "--png", "--fast", "--format", format, "all"}, tree_.root());
        // not-a-png.png cannot be checked either way.
        ASSERT_EQ(decoded.exitCode, 1) << decoded.err;
        EXPECT_EQ(fast.exitCode, 1) << fast.err;
        EXPECT_EQ(fast.out, decoded.out) << format;
    }
}

TEST_F(ImageOptionsTest, FastStillShowsTheTagOfDamagedImageData) {
    test::Bytes jpeg = bytesOf(kExamples / "photo-tagged.jpg");
    std::size_t scan = test::firstScanData(jpeg);
    // A marker, 0xFF 0xC8, with a segment length of 2, which counts only the length bytes
    // themselves, now stands where the decoder expects compressed data.
    jpeg.insert(jpeg.begin() + static_cast<std::ptrdiff_t>(scan), {0xFF, 0xC8, 0x00, 0x02});
    tree_.write("damaged/photo.jpg", text(jpeg));
    test::Bytes png = test::spliceChunk(grey2x2(), test::ChunkPlace::AfterHeader, "kqVl", {0x81});
    // A PNG chunk opens with four length and four type bytes, so 8 from its start is its first
    // data byte. The checksum is left as it was and no longer matches either.
    png[test::findChunk(png, "IDAT") + 8] ^= 0xFF;
    tree_.write("damaged/image.png", text(png));

    ProgramResult decoded = runScanner({"--no-progress", "--png", "damaged"}, tree_.root());
    ProgramResult fast = runScanner({"--no-progress", "--png", "--fast", "damaged"}, tree_.root());
    // An empty list of files yields the header alone. In this format the line break comes before
    // each row, so the output does not end with one.
    const std::string header = runScanner({"--no-progress", "--files-from", "/dev/null"}, tree_.root()).out;
    EXPECT_EQ(decoded.out,
              header + "\n\"damaged\",\"image.png\",,,,,,,,,,,,," + "\n\"damaged\",\"photo.jpg\",,,,,,,,,,,,,");
    // Without decoding, the tag and the size are still reported, where the default leaves every
    // field after the name empty.
    EXPECT_EQ(fast.out, header + "\n\"damaged\",\"image.png\",Y,,," + std::to_string(png.size()) + ",,,,,,,,,8" +
                            "\n\"damaged\",\"photo.jpg\",Y,,," + std::to_string(jpeg.size()) + ",,,,,,,,,8");
}

}  // namespace
}  // namespace kq::scan

/*
 * Runs the kqtagread program on JPEG files and compares its standard output, byte for byte, with
 * an expected row. Each test writes its files with put into a fresh working directory, builds the
 * expected text with row or nameRow, and calls expectRow, which also demands exit code 0. A file
 * that cannot be decoded thus still gives a row, with its name alone, and the program still
 * succeeds.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

#include "JpegFixtures.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(KQ_BIN_DIR) + "/kqtagread";

// The row of a file in the working directory: name, then Optimized, Current Size and JPEG
// Quality; every other column empty.
std::string row(const std::string& name, const std::string& optimized, const std::string& size,
                const std::string& quality) {
    // The row begins with a line break and has none at its end. Optimized is column 3, the size
    // column 6 and the quality column 15.
    return "\n\"\",\"" + name + "\"," + optimized + ",,," + size + ",,,,,,,,," + quality;
}

// The 13 commas are the 1 + 3 + 9 that row writes after the name, so both kinds of row have 15
// columns.
std::string nameRow(const std::string& name) { return "\n\"\",\"" + name + "\"" + std::string(13, ','); }

class JpegReportTest : public TempFilesTest {
protected:
    void SetUp() override {
        work_ = scratch_ / "files";
        fs::create_directories(work_);
    }

    std::string put(const std::string& name, const Bytes& bytes) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the program starts. The size is returned as text, ready for row.
        std::ofstream(work_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return std::to_string(bytes.size());
    }

    // Golden check: exact standard output and exit code 0; returns standard error.
    std::string expectRow(const std::string& name, const std::string& expected) {
        // The program runs inside work_ and gets the bare name, so the row holds no path that
        // changes from run to run.
        auto result = kq::test::runProgram(kProgram, {name}, work_.string());
        EXPECT_EQ(result.out, expected) << name;
        EXPECT_EQ(result.exitCode, 0) << name;
        return result.err;
    }

    fs::path work_;
};

Bytes tagged(const Bytes& payload) {
    JpegSpec spec;
    spec.segments = {tagSegment(payload)};
    return makeJpeg(spec);
}

TEST_F(JpegReportTest, TagPayloadFillsOptimizedAndQuality) {
    // A quality of 0 and a cleared flag are shown as empty columns, not as 0 or N: 0x01 gives Y
    // and no quality, and 0x0E leaves both empty. The names also cover the different JPEG
    // extensions.
    const struct {
        const char* name;
        Bytes payload;
        const char* optimized;
        const char* quality;
    } cases[] = {
        {"q5.jpg", {0x51}, "Y", "5"},         {"q5-not-optimized.JPEG", {0x50}, "", "5"},
        {"no-quality.jfif", {0x01}, "Y", ""}, {"q15.jpe", {0xF1, 0x02, 0x03}, "Y", "15"},
        {"nothing-set.jif", {0x0E}, "", ""},
    };
    for (const auto& c : cases) {
        std::string size = put(c.name, tagged(c.payload));
        EXPECT_EQ(expectRow(c.name, row(c.name, c.optimized, size, c.quality)), "");
    }
}

TEST_F(JpegReportTest, UntaggedJpegShowsNameAndSize) {
    std::string size = put("plain.jpg", makeJpeg({}));
    EXPECT_EQ(expectRow("plain.jpg", row("plain.jpg", "", size, "")), "");

    JpegSpec spec;
    spec.progressive = true;
    spec.width = 32;
    spec.height = 32;
    Bytes jpeg = makeJpeg(spec);
    // The tag stands between the first and second scan, where it is not looked for, so the row is
    // that of an untagged file.
    size = put("late-tag.jpg", insertSegment(jpeg, endOfFirstScan(jpeg), tagSegment({0x51})));
    expectRow("late-tag.jpg", row("late-tag.jpg", "", size, ""));
}

TEST_F(JpegReportTest, FilesThatAreNotWholeJpegsShowTheirNameOnly) {
    const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I',  'H',  'D',  'R', 0,
                       0,    0,   1,   0,   0,    0,    1,    8,    0, 0, 0, 0,  0x3A, 0x7E, 0x9B, 0x55};
    put("image.jpg", png);
    put("empty.jpg", {});
    Bytes cfb(512, 0);
    const uint8_t signature[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::copy(std::begin(signature), std::end(signature), cfb.begin());
    put("compound.jpeg", cfb);

    JpegSpec spec;
    spec.progressive = true;
    spec.width = 32;
    spec.height = 32;
    spec.segments = {tagSegment({0x51})};
    // The tag in the header is valid, but the error in a later scan fails the decode, so neither
    // tag nor size is reported.
    Bytes corrupt = makeJpeg(spec);
    std::size_t at = endOfFirstScan(corrupt);
    while (!(corrupt[at] == 0xFF && corrupt[at + 1] == 0xDA)) ++at;
    corrupt[at + 5] = 0x77;  // a later scan names a component the frame lacks
    put("corrupt.jpg", corrupt);

    Bytes gigantic = tagged({0x51});
    std::size_t frame = frameOffset(gigantic);
    for (std::size_t i : {5, 6, 7, 8}) gigantic[frame + i] = i % 2 ? 0xEA : 0x60;  // 60000 x 60000
    put("gigantic.jpg", gigantic);

    // No file is written for absent.jpg, and it gives the same row as the unreadable ones.
    for (const char* name : {"image.jpg", "empty.jpg", "compound.jpeg", "corrupt.jpg", "gigantic.jpg", "absent.jpg"}) {
        expectRow(name, nameRow(name));
    }
}

TEST_F(JpegReportTest, FileCutInsideScanDataStillReportsItsTag) {
    JpegSpec spec;
    spec.width = 64;
    spec.height = 64;
    spec.segments = {tagSegment({0x91})};
    Bytes jpeg = makeJpeg(spec);
    jpeg.resize((firstScanData(jpeg) + endOfFirstScan(jpeg)) / 2);
    std::string size = put("cut.jpg", jpeg);
    // 0x91 has bit 0 set and 9 in its high bits, hence Y and 9. libjpeg's warning about the
    // missing data goes to standard error, while the row and the exit code are those of a file
    // that decodes.
    EXPECT_EQ(expectRow("cut.jpg", row("cut.jpg", "Y", size, "9")), "Premature end of JPEG file\n");
}

}  // namespace
}  // namespace kq::test

// Every write reads its tag back from the new file before the new file replaces the old one: the
// read-back of each kind reads what the reader of that kind reads, and tells a tag that differs
// from the one asked for, or is not there at all. A PNG whose image data is split by another
// chunk, which the decoder does not read, is refused and left as it was.
#include <array>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "tools/kqtagwrite/Options.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

using test::slurp;

const fs::path kData = KQ_TEST_DATA_DIR;
const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";
const std::string kWriter = std::string(KQ_BIN_DIR) + "/kqtagwrite";

// The read-back's answer for a request (the command line's words and the file) over a file.
std::string readBack(std::vector<std::string> words, const fs::path& file) {
    words.insert(words.begin(), "kqtagwrite");
    words.push_back(file.string());
    std::vector<const char*> argv;
    for (const std::string& word : words) argv.push_back(word.c_str());
    tagwrite::ParsedCommandLine command = tagwrite::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(command.outcome, tagwrite::ParsedCommandLine::Outcome::kRun) << command.error;
    const tagwrite::TagWriter* writer = tagwrite::writerFor(file);
    EXPECT_NE(writer, nullptr);
    if (writer == nullptr) return "no writer";
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string answer = tagwrite::readBackFailure(*writer, command.request, fd);
    ::close(fd);
    return answer;
}

struct ReadBackCase {
    const char* name;
    fs::path sample;
    std::vector<std::string> written;
    // A request the written tag does not answer, and the words that say so.
    std::vector<std::string> other;
    const char* mismatch;
};

void PrintTo(const ReadBackCase& c, std::ostream* out) { *out << c.name; }

const ReadBackCase kCases[] = {
    {"doc",
     kData / "ole/lo-custom-props.doc",
     {"--tag-version", "S8.1.2", "--dpi", "150"},
     {"--dpi", "151"},
     "its settings read otherwise than written"},
    {"xls",
     kExamples / "budget.xls",
     {"--last-optimized-size", "4096"},
     {"--last-optimized-size", "4097"},
     "its last optimized size reads 4096"},
    {"docx",
     kData / "ooxml/lo-custom-props.docx",
     {"--tag-version", "D7.0.20"},
     {"--tag-version", "D7.0.21"},
     "its version reads D7.0.20"},
    {"pptx", kExamples / "slides.pptx", {"--crop", "on"}, {"--crop", "off"}, "its settings read otherwise"},
    {"pdf", kData / "pdf/lo-pdfa1.pdf", {"--server", "--level", "4"}, {"--level", "5"}, "its settings read otherwise"},
    {"pdf_edition", kExamples / "report-untagged.pdf", {"--server"}, {"--desktop"}, "its edition reads server"},
    {"jpg",
     kExamples / "photo-untagged.jpg",
     {"--jpeg-quality", "5"},
     {"--jpeg-quality", "6"},
     "its JPEG quality reads 5"},
    {"png", kData / "png/pngtest.png", {"--optimized", "on"}, {"--optimized", "off"}, "its optimized bit reads on"},
};

class ReadBackTest : public test::ScratchDirTest, public ::testing::WithParamInterface<ReadBackCase> {};

TEST_P(ReadBackTest, TellsTheTagAskedForFromAnotherAndFromNone) {
    const ReadBackCase& c = GetParam();
    const fs::path file = dir_ / ("tagged" + c.sample.extension().string());
    fs::copy_file(c.sample, file);
    const fs::path untagged = dir_ / ("untagged" + c.sample.extension().string());
    fs::copy_file(c.sample, untagged);

    std::vector<std::string> arguments = c.written;
    arguments.push_back(file.string());
    auto run = test::runProgram(kWriter, arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;

    EXPECT_EQ(readBack(c.written, file), "");
    std::string other = readBack(c.other, file);
    EXPECT_EQ(other.rfind("the tag does not read back from the new file: ", 0), 0u) << other;
    EXPECT_NE(other.find(c.mismatch), std::string::npos) << other;
    // The sample as it came: without the tag asked for (none at all, or other values).
    EXPECT_NE(readBack(c.written, untagged), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReadBackTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    return uint32_t{static_cast<uint8_t>(bytes[at])} << 24 | uint32_t{static_cast<uint8_t>(bytes[at + 1])} << 16 |
           uint32_t{static_cast<uint8_t>(bytes[at + 2])} << 8 | uint32_t{static_cast<uint8_t>(bytes[at + 3])};
}

std::string chunk(const std::string& type, const std::string& data) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(data.size() >> shift);
    out += type + data;
    std::string body = type + data;
    uLong crc =
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>(crc >> shift);
    return out;
}

// A real PNG with its image data split in two IDAT chunks and a private chunk between them,
// which the format forbids and the decoder does not read.
std::string withChunkBetweenIdats(const std::string& png) {
    std::string out = png.substr(0, 8);
    bool split = false;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        uint32_t length = bigEndian(png, at);
        std::string type = png.substr(at + 4, 4);
        std::size_t end = at + 12 + length;
        if (type == "IDAT" && !split && length >= 2) {
            std::string data = png.substr(at + 8, length);
            out += chunk("IDAT", data.substr(0, length / 2)) + chunk("prVt", "between") +
                   chunk("IDAT", data.substr(length / 2));
            split = true;
        } else {
            out += png.substr(at, end - at);
        }
        at = end;
    }
    return out;
}

class SplitPngTest : public test::ScratchDirTest {};

TEST_F(SplitPngTest, APngWithAChunkBetweenItsImageDataIsRefusedUntouched) {
    const fs::path file = dir_ / "split.png";
    {
        std::ofstream out(file, std::ios::binary);
        out << withChunkBetweenIdats(slurp(kData / "png/pngtest.png"));
    }
    const std::string before = slurp(file);
    ASSERT_NE(before, slurp(kData / "png/pngtest.png"));
    auto run = test::runProgram(kWriter, {"--jpeg-quality", "3", file.string()});
    EXPECT_EQ(run.exitCode, 1);
    // The decoder refuses the original itself, so that is what is said, before anything is written.
    EXPECT_NE(run.err.find("kqtagwrite: " + file.string() + ": the file is damaged ("), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("the original image does not decode"), std::string::npos) << run.err;
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kq

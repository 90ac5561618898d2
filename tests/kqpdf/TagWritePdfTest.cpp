// kqtagwrite on PDFs: options, the tags it leaves, and what it refuses.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "PdfFixture.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using namespace kq::testing;

ProgramResult tagwrite(std::vector<std::string> arguments) { return runProgram(KQ_BIN_DIR "/kqtagwrite", arguments); }

// kqtagread's row without the directory, name and size columns, which vary with the file.
std::string tagColumns(const fs::path& path) {
    std::string row = runProgram(KQ_BIN_DIR "/kqtagread", {path.string()}).out;
    std::vector<std::string> columns;
    std::size_t start = 1;
    for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
        columns.push_back(row.substr(start, comma - start));
    }
    columns.push_back(row.substr(start));
    if (columns.size() != 15) return "unexpected row: " + row;
    std::string out = columns[2] + "," + columns[3];
    for (int i = 6; i < 15; ++i) out += "," + columns[i];
    return out;
}

class TagWritePdfTest : public ::testing::Test {
protected:
    ScratchDir dir_;
    fs::path copyOf(const std::string& dataFile) {
        fs::path path = dir_ / fs::path(dataFile).filename();
        fs::copy_file(testData(dataFile), path);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        return path;
    }
};

TEST_F(TagWritePdfTest, WritesTheSettingsAndKeepsThemOnTheNextRun) {
    fs::path path = copyOf("pdf/minimal.pdf");
    ProgramResult first =
        tagwrite({"--allow-jpeg", "on", "--delete-piece-info", "on", "--level", "5", "--amount", "150", path.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(tagColumns(path), "Y,7.0.5  desktop,on,,,off,on,,,,");

    ProgramResult second = tagwrite({"--server", "--allow-resizing", "on", path.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(tagColumns(path), "Y,7.9.9  server,on,,,on,on,,,,");
    EXPECT_EQ(countOf(metadataOf(path), "<kqvlPDF:kqvlTag>S7.9.9-759600-"), 1u) << metadataOf(path);

    ASSERT_EQ(tagwrite({"--desktop", path.string()}).exitCode, 0);
    EXPECT_EQ(tagColumns(path), "Y,7.0.5  desktop,on,,,on,on,,,,");
}

TEST_F(TagWritePdfTest, RealPdfsAreTaggedSoundlyAndReadByOthers) {
    for (const char* name : {"pdf/minimal.pdf", "pdf/bad-xref.pdf", "pdf/append-xref-loop.pdf",
                             "pdf/qpdf-linearized.pdf", "pdf/tagged-info-utf16.pdf"}) {
        fs::path path = copyOf(name);
        ProgramResult r = tagwrite({"--allow-jpeg", "on", path.string()});
        ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
        ProgramResult check = runProgram("/usr/bin/qpdf", {"--check", path.string()});
        EXPECT_EQ(check.exitCode, 0) << name << ": " << check.out;
        ProgramResult exif = runProgram("/usr/bin/exiftool", {"-XMP:KqvlTag", path.string()});
        EXPECT_NE(exif.out.find(": D7.9.9-"), std::string::npos) << name << ": " << exif.out;
        fs::remove(path);
    }
}

TEST_F(TagWritePdfTest, OptionsThatDoNotFitAPdfAreUsageErrors) {
    fs::path path = copyOf("pdf/minimal.pdf");
    std::string before = readFile(path);
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--version", "D7.0.5"},
             {"--last-optimized-size", "100"},
             {"--crop", "on"},
             {"--dpi", "150"},
             {"--level", "16"},
             {"--amount", "65536"},
             {"--delete-piece-info", "yes"},
             {"--server=on"},
         }) {
        std::vector<std::string> arguments = options;
        arguments.push_back(path.string());
        ProgramResult r = tagwrite(arguments);
        EXPECT_EQ(r.exitCode, 2) << options.front();
        EXPECT_NE(r.err.find("usage: kqtagwrite"), std::string::npos) << options.front();
    }
    EXPECT_TRUE(readFile(path) == before);
}

TEST_F(TagWritePdfTest, PdfOptionsOnOtherFilesAreUsageErrors) {
    fs::path path = dir_ / "report.docx";
    writeFile(path, "not read");
    for (const char* option : {"--server", "--desktop"}) {
        EXPECT_EQ(tagwrite({option, path.string()}).exitCode, 2) << option;
    }
    EXPECT_EQ(tagwrite({"--level", "3", path.string()}).exitCode, 2);
    EXPECT_EQ(readFile(path), "not read");
}

TEST_F(TagWritePdfTest, RefusalIsReportedAndLeavesTheFileUntouched) {
    PdfFixture f;
    f.metadata = lfOnly(crlfPacket());
    fs::path path = dir_ / "lf.pdf";
    writePdf(path, f);
    std::string before = readFile(path);
    ProgramResult r = tagwrite({"--allow-jpeg", "on", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("kqtagwrite: " + path.string() + ": "), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(path) == before);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"lf.pdf"});
    EXPECT_EQ(tagwrite({"--allow-jpeg", "on", (dir_ / "missing.pdf").string()}).exitCode, 1);
}

TEST(TagWritePdfHelp, ListsThePdfOptions) {
    std::string help = tagwrite({"--help"}).out;
    for (const char* option :
         {"--server ", "--desktop ", "--level 0-15", "--amount 0-65535", "--delete-piece-info on|off"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace

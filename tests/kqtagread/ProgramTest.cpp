/*
 * Runs the built kqtagread as a child process and compares what it prints, byte for byte, with
 * expected text. Most tests go through one golden check that also demands an empty standard error
 * and exit code 0; the last two call the runner directly, because they compare two runs of the
 * program or expect a message. Relative names resolve in the fixture's scratch directory, while
 * the sample files are passed by their path in the source tree.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>

#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/WithoutProc.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(KQ_BIN_DIR) + "/kqtagread";

// Compared exactly, so the trailing spaces and the blank lines at the end are part of the expected
// output.
const char* const kUsage =
    "NAME\n"
    "     kqtagread.exe\n"
    "\n"
    "SYNOPSIS\n"
    "     Outputs Trimora tag information. \n"
    "\n"
    "SYNTAX\n"
    "     kqtagread.exe <file_path>\n"
    "\n"
    "     <file_path>    The path to the tagged file. If this \n"
    "                    is set to '-h' then only the headers \n"
    "                    will be output. \n"
    "\n"
    "EXAMPLES\n"
    "     kqtagread.exe \"c:\\optimised_files\\document.docx\"\n"
    "     kqtagread.exe -h\n"
    "\n"
    "\n";

// The row of a file whose tag could not be read. One comma between the two quoted fields and 13
// after them make 14 separators, hence 15 fields, the same count as the header. The line break
// comes first because the header ends without one. Quotes in a name are not doubled here, so pass
// only names without them.
std::string nameRow(const std::string& directory, const std::string& name) {
    return "\n\"" + directory + "\",\"" + name + "\"" + std::string(13, ',');
}

class ProgramTest : public test::ScratchDirTest {
protected:
    // Golden check: exact standard output, nothing on standard error, exit code 0.
    void expectOutput(const std::vector<std::string>& args, const std::string& expected) {
        // The scratch directory is the child's working directory, so a bare name such as notes.txt
        // means the file made there.
        auto result = test::runProgram(kProgram, args, dir_.string());
        EXPECT_EQ(result.out, expected);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.exitCode, 0);
    }
};

TEST_F(ProgramTest, UsageForAnyArgumentCountButOne) {
    expectOutput({}, kUsage);
    expectOutput({"a.docx", "b.docx"}, kUsage);
    expectOutput({"-h", "-h"}, kUsage);
}

TEST_F(ProgramTest, HeaderOnlyForExactlyDashH) {
    expectOutput({"-h"},
                 "Directory,Name,Optimized,Version,Last Optimized Size,Current Size,Allow JPEG,Crop,Flatten,"
                 "Allow Resizing,Delete Piece Info,DPI,Target Width,Target Height,JPEG Quality");
    // Neither spelling is taken for the switch, nor does it bring up the usage text: the output is
    // empty.
    expectOutput({"-H"}, "");
    expectOutput({"--h"}, "");
}

TEST_F(ProgramTest, UnhandledExtensionsPrintNothing) {
    // Only notes.txt exists; the other names are absent and still give no row, unlike a missing
    // file with a handled extension. In report.docx.bak the last extension decides.
    std::ofstream(dir_ / "notes.txt") << "text";
    for (const char* name : {"notes.txt", "bundle.zip", "scan.tif", "README", "report.docx.bak"}) {
        expectOutput({name}, "");
    }
}

TEST_F(ProgramTest, NameRowForFilesThatCannotBeRead) {
    expectOutput({"dir/missing.docx"}, nameRow("dir", "missing.docx"));
    expectOutput({"missing.pptx"}, nameRow("", "missing.pptx"));
    expectOutput({"/missing.pdf"}, nameRow("/", "missing.pdf"));
    expectOutput({"missing.JPG"}, nameRow("", "missing.JPG"));
    // The path exists but is a directory, and it gets the same row as a missing file.
    fs::create_directories(dir_ / "folder.docx");
    expectOutput({"folder.docx"}, nameRow("", "folder.docx"));
}

TEST_F(ProgramTest, NamesArePrintedAsTheirOwnBytes) {
    const std::string cyrillic = "\xD0\xBE\xD1\x82\xD1\x87\xD1\x91\xD1\x82\xD1\x8B";  // UTF-8
    const std::string latin1 = "r\xE9sum\xE9";                                        // not UTF-8
    fs::create_directories(dir_ / cyrillic);
    expectOutput({cyrillic + "/\xE6\x8A\xA5\xE5\x91\x8A.docx"}, nameRow(cyrillic, "\xE6\x8A\xA5\xE5\x91\x8A.docx"));
    expectOutput({latin1 + "/" + latin1 + ".xls"}, nameRow(latin1, latin1 + ".xls"));
}

// A program installed without its package reader still reads every other kind, and says why its
// package rows are short.
TEST_F(ProgramTest, WithoutThePackageReaderOnlyPackagesGoShort) {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "lib");
    fs::copy_file(kProgram, dir_ / "bin/kqtagread");
    // The PDF library goes into lib beside bin; the package reader is deliberately not copied.
    fs::copy_file(fs::path(KQ_LIB_DIR) / "libkqpdftag.so.1", dir_ / "lib/libkqpdftag.so.1");
    const fs::path examples = fs::path(KQ_SOURCE_DIR) / "examples";
    const std::string program = (dir_ / "bin/kqtagread").string();
    for (const char* sample : {"letter.doc", "photo-tagged.jpg", "report-tagged.pdf"}) {
        auto alone = test::runProgram(program, {(examples / sample).string()});
        auto built = test::runProgram(kProgram, {(examples / sample).string()});
        EXPECT_EQ(alone.out, built.out) << sample;
        EXPECT_EQ(alone.err, "") << sample;
    }
    auto package = test::runProgram(program, {(examples / "letter.docx").string()});
    EXPECT_EQ(package.out, nameRow(examples.string(), "letter.docx"));
    EXPECT_EQ(package.err, "kqtagread: cannot find the package reader\n");
    EXPECT_EQ(package.exitCode, 0);
}

// Where /proc is not mounted (a container, a chroot) every kind reads as it does with /proc: the
// PDF library reads the descriptor it is given by name, the package reader is found from the
// name the program was started by, and opening a document needs no /proc.
TEST_F(ProgramTest, EveryKindReadsTheSameWithoutProc) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' runtime needs /proc";
#endif
    const fs::path examples = fs::path(KQ_SOURCE_DIR) / "examples";
    fs::path output = dir_ / "row.txt";
    for (const char* sample : {"report-tagged.pdf", "letter.docx", "letter.doc", "photo-tagged.jpg"}) {
        SCOPED_TRACE(sample);
        auto with = test::runProgram(kProgram, {(examples / sample).string()});
        // Without this check, two equally short rows would pass the comparison below.
        ASSERT_NE(with.out.find(",Y,"), std::string::npos) << with.out;
        std::optional<int> status = test::runWithoutProc([&] {
            // The program's $ORIGIN is read from /proc: the library is found by the search path.
            test::RunOptions options;
            options.environment = {{"LD_LIBRARY_PATH", KQ_LIB_DIR}};
            auto without = test::runProgram(kProgram, {(examples / sample).string()}, options);
            // Standard error is appended to the row, so any message breaks the match. The
            // temporary stream closes at the end of this statement, before the file is read back.
            std::ofstream(output, std::ios::binary) << without.out << without.err;
            return without.exitCode;
        });
        if (!status) GTEST_SKIP() << "no mount namespace can be made here";
        EXPECT_EQ(*status, 0);
        std::ifstream in(output, std::ios::binary);
        // The extra parentheses keep this from being parsed as a function declaration.
        std::string without((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(without, with.out);
    }
}

}  // namespace
}  // namespace kq

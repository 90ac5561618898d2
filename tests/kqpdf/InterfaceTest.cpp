// The exported C interface, called through the shared library as other programs call it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "kqpdf/kqpdftag/kqpdftag.h"
#include "support/PdfFixture.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using namespace kq::test;

// Negative numbers and true flags differ from a zeroed record, so clearing the outputs on failure
// is noticed as well as filling them.
constexpr PDFSettingsInfo kSentinelSettings = {-1, -2, true, true, true};
constexpr PDFVersionInfo kSentinelVersion = {-3, -4, -5, true};

struct Outputs {
    PDFSettingsInfo settings = kSentinelSettings;
    int64_t size = -6;
    PDFVersionInfo version = kSentinelVersion;
    // True while every field still holds its starting value; one changed field is enough to make
    // it false.
    bool untouched() const {
        const PDFSettingsInfo& s = kSentinelSettings;
        const PDFVersionInfo& v = kSentinelVersion;
        return settings.level == s.level && settings.amount == s.amount && settings.allowJPEG == s.allowJPEG &&
               settings.allowResizing == s.allowResizing && settings.deletePieceInfo == s.deletePieceInfo &&
               size == -6 && version.major == v.major && version.minor == v.minor && version.build == v.build &&
               version.server == v.server;
    }
};

class InterfaceTest : public ::testing::Test {
protected:
    ScratchDir dir_;
    fs::path untagged() {
        fs::path path = dir_ / "plain.pdf";
        writePdf(path, PdfFixture{});
        return path;
    }
};

// The level and amount are deliberately too large for what the tag keeps. 17 reads back as 1,
// which is 17 - 16, and 70000 as 4464, which is 70000 - 65536. The write's last argument is false,
// and the version read back has its server flag false.
TEST_F(InterfaceTest, RoundTripThroughTheExportedFunctions) {
    fs::path path = untagged();
    PDFSettingsInfo settings = {17, 70000, false, true, false};
    ASSERT_FALSE(KQPDFTagIsAlreadyOptimized(path.c_str()));
    ASSERT_TRUE(KQPDFTagWrite(path.c_str(), &settings, false));
    EXPECT_TRUE(KQPDFTagIsAlreadyOptimized(path.c_str()));

    PDFSettingsInfo readSettings{};
    int64_t size = 0;
    PDFVersionInfo version{};
    ASSERT_TRUE(KQPDFTagRead(path.c_str(), &readSettings, &size, &version));
    EXPECT_EQ(version.major, 7);
    EXPECT_EQ(version.minor, 9);
    EXPECT_EQ(version.build, 9);
    EXPECT_FALSE(version.server);
    EXPECT_EQ(readSettings.level, 1);
    EXPECT_EQ(readSettings.amount, 4464);
    EXPECT_FALSE(readSettings.allowJPEG);
    EXPECT_TRUE(readSettings.allowResizing);
    EXPECT_FALSE(readSettings.deletePieceInfo);
    EXPECT_GT(size, 0);
}

// Two causes of failure are tried, a valid file without a tag and a path that does not exist, each
// with fresh sentinels.
TEST_F(InterfaceTest, FalseLeavesTheCallersRecordsAsTheyWere) {
    fs::path path = untagged();
    for (const fs::path& p : {path, dir_ / "missing.pdf"}) {
        Outputs out;
        EXPECT_FALSE(KQPDFTagRead(p.c_str(), &out.settings, &out.size, &out.version));
        EXPECT_TRUE(out.untouched());
    }
}

TEST_F(InterfaceTest, NullArgumentsGiveFalse) {
    fs::path path = untagged();
    PDFSettingsInfo settings{};
    // The file must carry a tag first; otherwise the reads below could return false for lack of
    // one, whatever the null argument did.
    ASSERT_TRUE(KQPDFTagWrite(path.c_str(), &settings, true));
    Outputs out;
    EXPECT_FALSE(KQPDFTagRead(nullptr, &out.settings, &out.size, &out.version));
    EXPECT_FALSE(KQPDFTagRead(path.c_str(), nullptr, &out.size, &out.version));
    EXPECT_FALSE(KQPDFTagRead(path.c_str(), &out.settings, nullptr, &out.version));
    EXPECT_FALSE(KQPDFTagRead(path.c_str(), &out.settings, &out.size, nullptr));
    // One check serves all four reads, since they share the same record. Each passed at least two
    // usable outputs, so filling those before noticing the null one would show here.
    EXPECT_TRUE(out.untouched());
    EXPECT_FALSE(KQPDFTagIsAlreadyOptimized(nullptr));
    EXPECT_FALSE(KQPDFTagWrite(nullptr, &settings, false));
    EXPECT_FALSE(KQPDFTagWrite("", &settings, false));
    EXPECT_FALSE(KQPDFTagWrite(path.c_str(), nullptr, false));
}

// The folder starts empty because untagged() is not called, so the last check also catches a
// temporary file left behind.
TEST_F(InterfaceTest, WriteToAMissingPathCreatesNothing) {
    PDFSettingsInfo settings{};
    EXPECT_FALSE(KQPDFTagWrite((dir_ / "missing.pdf").c_str(), &settings, false));
    EXPECT_TRUE(dir_.entries().empty());
}

TEST(InterfaceExports, OnlyTheThreeFunctionsAreVisible) {
    ProgramResult nm =
        runProgram("/usr/bin/nm", {"-D", "--defined-only", "--extern-only", KQ_LIB_DIR "/libkqpdftag.so"});
    // Stops here if nm failed, as its output would then say nothing about the exports.
    ASSERT_EQ(nm.exitCode, 0) << nm.err;
    std::set<std::string> names;
    std::istringstream lines(nm.out);
    for (std::string address, type, name; lines >> address >> type >> name;) {
        // Type A marks absolute symbols, such as the names of version nodes, which are not
        // functions. A version suffix is cut off at the first '@'; without one, find gives npos
        // and the whole name is kept.
        if (type != "A") names.insert(name.substr(0, name.find('@')));
    }
    // Comparing whole sets makes an extra export fail just as a missing one does.
    EXPECT_EQ(names, (std::set<std::string>{"KQPDFTagIsAlreadyOptimized", "KQPDFTagRead", "KQPDFTagWrite"}));
    // Programs linked with the library record this soname, and the loader looks for it at run
    // time, so changing it breaks those already built.
    ProgramResult elf = runProgram("/usr/bin/readelf", {"-d", KQ_LIB_DIR "/libkqpdftag.so"});
    EXPECT_NE(elf.out.find("Library soname: [libkqpdftag.so.1]"), std::string::npos) << elf.out;
}

}  // namespace

// Small hostile files cost a bounded time and memory to read: each is made by the hostile_files
// program (so that this process stays small and the child's peak memory is its own), then read
// by kqtagread in a child process whose processor time and peak resident set are measured (the
// processor time, not the wall time, so that other work on the machine does not fail the test).
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "image/PixelBuffer.h"
#include "support/HostileFiles.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TestArchive.h"
#include "tools/kqtagscan/Scanner.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// Sanitizers slow the programs several times and keep freed memory in quarantine, so under them
// only the time is bounded, and loosely.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr double kSecondBound = kSanitized ? 5.0 : 1.0;
constexpr long kMemoryBoundKb = 256 * 1024;

const std::string kBin = KQ_BIN_DIR;

class HostileCostTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        test::ProgramResult made = test::runProgram(kBin + "/hostile_files", {"--costs", dir_.string()});
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }

    test::ProgramResult read(const std::string& name) {
        EXPECT_TRUE(fs::exists(dir_ / name)) << name;
        return test::runProgram(kBin + "/kqtagread", {(dir_ / name).string()});
    }

    static void expectBounded(const test::ProgramResult& result) {
        EXPECT_LT(result.cpuSeconds, kSecondBound);
        if (!kSanitized) {
            EXPECT_LT(result.maxRssKb, kMemoryBoundKb);
        }
    }
};

TEST_F(HostileCostTest, EachFinishesInASecondAndAQuarterGigabyte) {
    // The damaged PDF's cross-reference table is rebuilt line by line from 4 MiB of objects.
    const std::vector<std::string> names = {
        "many-properties.docx", "many-properties-25000.docx", "deep-nesting.docx",
        "long-attribute.docx",  "long-attribute-15m.docx",    "long-text.docx",
        "empty-scans.jpg",      "oversized-grey.jpg",         "oversized-colour.jpg",
        "marker-in-scan.jpg",   "progressive-cut.jpg",        "progressive-marker.jpg",
        "damaged-4m.pdf",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        test::ProgramResult result = read(name);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // A row for the file, whatever it holds.
        EXPECT_NE(result.out.find(name), std::string::npos);
        expectBounded(result);
    }
}

TEST_F(HostileCostTest, ManyPropertiesAreAllReadAndWritten) {
    // The tag stored among ten thousand other properties is found, and writing it keeps them.
    const std::string name = "many-properties.docx";
    test::ProgramResult written =
        test::runProgram(kBin + "/kqtagwrite", {"--tag-version", "D7.0.5", (dir_ / name).string()});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    expectBounded(written);
    test::ProgramResult result = read(name);
    EXPECT_NE(result.out.find(",Y,7.0.5  desktop,"), std::string::npos) << result.out;
    expectBounded(result);
    std::string custom = test::readArchive(dir_ / name).bytes.at("docProps/custom.xml");
    std::size_t properties = 0;
    for (std::size_t at = custom.find("<property "); at != std::string::npos; at = custom.find("<property ", at + 1)) {
        ++properties;
    }
    EXPECT_EQ(properties, 10000u + 1u);
}

TEST_F(HostileCostTest, DeclaredImageSizesCostOnlyWhatTheirDataHolds) {
    // 32768 x 32768 grey is exactly the pixel cap: a file whose data runs out inside the scan still
    // counts (the size column is filled), and is read without the pixels.
    EXPECT_NE(read("oversized-grey.jpg").out.find(",150,"), std::string::npos);
    EXPECT_NE(read("progressive-cut.jpg").out.find(",150,"), std::string::npos);
    // Three times the cap in colour is refused before anything is decoded; scans that go on as
    // zeros after a marker stop at the work bound. Neither row says more than the names.
    for (const char* name : {"oversized-colour.jpg", "marker-in-scan.jpg", "progressive-marker.jpg"}) {
        test::ProgramResult result = read(name);
        EXPECT_NE(result.out.find(std::string(name) + "\",,,"), std::string::npos) << result.out;
    }
}

TEST_F(HostileCostTest, ScanningWorkersShareOneBudgetForImages) {
    // Eight progressive files whose scans fill half a gigabyte of coefficients each, as many
    // workers as the machine has cores: without the shared budget they would hold about four
    // gigabytes at once.
    auto folder = dir_ / "tree";
    fs::create_directories(folder);
    std::string bytes = test::hostile::fullScanJpeg(16384);
    for (int i = 0; i < 8; ++i) {
        std::ofstream(folder / ("photo" + std::to_string(i) + ".jpg"), std::ios::binary) << bytes;
    }
    unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    test::ProgramResult scan =
        test::runProgram(kBin + "/kqtagscan", {"-j", std::to_string(cores), "--no-progress", folder.string()});
    EXPECT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_EQ(std::count(scan.out.begin(), scan.out.end(), '\n'), 8) << scan.out;
    if (!kSanitized) {
        EXPECT_LT(scan.maxRssKb, static_cast<long>((scan::kScanPixelBudget >> 10) + 256 * 1024));
    }
}

}  // namespace
}  // namespace kq

/*
 * Runs kqtagread on sample files and checks that reading leaves no trace. Contents and
 * modification times are recorded first, then the program runs once per file, then both are
 * compared again. The scratch temporary directory must be empty at the end.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "support/RunProgram.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

struct Snapshot {
    std::string bytes;
    timespec modified{};
};

Snapshot snapshot(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // The time is kept as a timespec, so the test can compare nanoseconds and notice a rewrite
    // with identical bytes.
    struct stat info {};
    ::stat(file.c_str(), &info);
    return {content.str(), info.st_mtim};
}

// Every sample the project carries, and the shared corpus when it sits beside the checkout.
std::vector<fs::path> sampleFiles() {
    const fs::path source = KQ_SOURCE_DIR;
    std::vector<fs::path> roots = {source / "tests/data", source / "examples", source.parent_path() / "shared/corpus"};
    std::vector<fs::path> files;
    for (const auto& root : roots) {
        std::error_code ec;
        // An absent root is skipped; the error_code overload answers false instead of throwing.
        if (!fs::is_directory(root, ec)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
        }
    }
    return files;
}

TEST(ReadOnlyTest, ReadingChangesNoFileAndLeavesNoTemporaryFile) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const fs::path& tmp = scratch.tmpdir();

    auto files = sampleFiles();
    ASSERT_FALSE(files.empty());
    std::map<fs::path, Snapshot> before;
    // Taken for the whole set before the first run, so a run that changes some other sample is
    // noticed too.
    for (const auto& file : files) before[file] = snapshot(file);

    for (const auto& file : files) {
        auto result = test::runProgram(std::string(KQ_BIN_DIR) + "/kqtagread", {file.string()});
        EXPECT_EQ(result.exitCode, 0) << file;
        EXPECT_EQ(result.err.find("AddressSanitizer"), std::string::npos) << file << result.err;
    }
    for (const auto& file : files) {
        Snapshot after = snapshot(file);
        EXPECT_EQ(after.bytes, before[file].bytes) << file;
        EXPECT_EQ(after.modified.tv_sec, before[file].modified.tv_sec) << file;
        EXPECT_EQ(after.modified.tv_nsec, before[file].modified.tv_nsec) << file;
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << "temporary files were left in " << tmp;
}

}  // namespace
}  // namespace kq

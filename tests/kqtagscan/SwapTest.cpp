// kqtagscan while another process swaps the files it reads for FIFOs and back.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kExamples = KQ_EXAMPLES_DIR;

// Each name stands for a document or for a FIFO, back and forth, at every moment of the read:
// between the walk and the look, the look and the open, and after the open. A FIFO is never
// opened for reading, so no scan waits on one, and a document read is read whole.
TEST(SwapTest, FilesSwappedForFifosNeverStallTheScan) {
    test::ScanTree tree;
    std::vector<fs::path> names;
    for (int copy = 0; copy < 12; ++copy) {
        for (const char* sample : {"letter.doc", "letter.docx", "photo-tagged.jpg", "report-tagged.pdf"}) {
            std::string name = "d/" + std::to_string(copy) + "-" + sample;
            tree.copy(kExamples / sample, name);
            names.push_back(tree.root() / name);
            ASSERT_EQ(::mkfifo((names.back().string() + ".swap").c_str(), 0600), 0);
        }
    }
    // Each exchange swaps the document and the FIFO whole, so that the name is always one of them.
    std::atomic<bool> done{false};
    std::thread swapper([&] {
        while (!done) {
            for (const fs::path& name : names) {
                ::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, (name.string() + ".swap").c_str(), RENAME_EXCHANGE);
            }
        }
    });
    test::RunOptions options;
    options.workingDirectory = tree.root().string();
    options.timeout = 10s;
    bool stalled = false;
    for (int run = 0; run < 8 && !stalled; ++run) {
        auto result = test::runProgram(std::string(KQ_BIN_DIR) + "/kqtagscan",
                                       {"-j", "4", "--format", "csv", "--check", "d"}, options);
        stalled = result.timedOut;
        EXPECT_LE(result.exitCode, 1) << result.err;
    }
    done = true;
    swapper.join();
    EXPECT_FALSE(stalled);
}

}  // namespace
}  // namespace kq::scan

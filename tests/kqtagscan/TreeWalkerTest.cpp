#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tools/kqtagscan/ErrorReporter.h"
#include "tools/kqtagscan/TreeWalker.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;

struct Walk {
    std::vector<std::pair<std::string, bool>> files;
    std::string errors;
    TreeWalker::Counts counts;
};

// Reading listings ahead of the walk must change nothing it reports, nor its order: with and
// without the reading threads, following links or not, over nesting, a directory larger than
// what is read ahead, a link cycle, a dangling link and a FIFO.
class TreeWalkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kq-walker-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        for (const char* dir : {"a/b/c", "a/d", "a-b", "big", "e"}) fs::create_directories(root_ / dir);
        for (const char* file : {"a/b/c/x.pdf", "a/b/y.docx", "a/d/z.jpg", "a-b/w.xls", "a.pdf", "e/v.ppt"}) {
            std::ofstream(root_ / file) << "x";
        }
        for (int i = 0; i < 16500; ++i) std::ofstream(root_ / "big" / ("f" + std::to_string(i) + ".pdf"));
        fs::create_directory_symlink("..", root_ / "a/d/up");
        fs::create_symlink("missing.pdf", root_ / "e/dangling.pdf");
        fs::create_directory_symlink("../a/b", root_ / "e/link");
        ASSERT_EQ(::mkfifo((root_ / "e/pipe.pdf").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    Walk walk(bool followLinks, unsigned listingThreads) {
        Walk result;
        fs::path log = root_.string() + ".log";
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        {
            ErrorReporter errors(fd);
            TreeWalker walker(
                followLinks, errors,
                [&](const std::string& path, bool viaLink) {
                    result.files.emplace_back(path, viaLink);
                    return true;
                },
                listingThreads);
            walker.walk(root_.string());
            result.counts = walker.counts();
        }
        ::close(fd);
        std::ifstream in(log);
        result.errors.assign(std::istreambuf_iterator<char>(in), {});
        fs::remove(log);
        return result;
    }

    fs::path root_;
};

TEST_F(TreeWalkerTest, ReadingAheadChangesNothingTheWalkReports) {
    for (bool followLinks : {false, true}) {
        SCOPED_TRACE(followLinks ? "following links" : "not following links");
        Walk alone = walk(followLinks, 0);
        Walk ahead = walk(followLinks, 4);
        EXPECT_EQ(ahead.files, alone.files);
        EXPECT_EQ(ahead.errors, alone.errors);
        EXPECT_EQ(ahead.counts.filesSeen, alone.counts.filesSeen);
        EXPECT_EQ(ahead.counts.unreadableDirectories, alone.counts.unreadableDirectories);
        // Every file of the large directory, in place: after a/..., a-b/..., a.pdf.
        ASSERT_GE(alone.files.size(), 16504u);
        EXPECT_EQ(alone.files[0].first, (root_ / "a/b/c/x.pdf").string());
        EXPECT_EQ(alone.files[3].first, (root_ / "a-b/w.xls").string());
        EXPECT_EQ(alone.files[4].first, (root_ / "a.pdf").string());
        EXPECT_EQ(alone.files[5].first, (root_ / "big/f0.pdf").string());
        EXPECT_EQ(alone.files[5 + 16499].first, (root_ / "big/f9999.pdf").string());
    }
    // Followed, the cycle is named once and the linked directory walked.
    Walk followed = walk(true, 4);
    EXPECT_NE(followed.errors.find("directory cycle, not entered"), std::string::npos);
    EXPECT_EQ(followed.files.back(), std::make_pair((root_ / "e/v.ppt").string(), false));
}

TEST_F(TreeWalkerTest, AWalkEndedEarlyLeavesNoReadingBehind) {
    ErrorReporter errors(-1);
    std::size_t seen = 0;
    {
        TreeWalker walker(
            false, errors, [&](const std::string&, bool) { return ++seen < 3; }, 4);
        EXPECT_FALSE(walker.walk(root_.string()));
    }
    EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace kq::scan

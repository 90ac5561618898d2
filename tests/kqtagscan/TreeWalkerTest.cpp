#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/InputFile.h"
#include "common/WalkRoot.h"
#include "support/ScratchDir.h"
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
        root_ = scratch_ / "tree";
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

    Walk walk(bool followLinks, unsigned listingThreads) {
        Walk result;
        fs::path log = scratch_ / "walk.log";
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        {
            ErrorReporter errors(fd);
            TreeWalker walker(
                followLinks, errors,
                [&](const std::string& path, bool viaLink, const std::shared_ptr<const WalkRoot>&) {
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

    // Others may enter, as they may a tree that is scanned.
    test::ScratchDir scratch_{test::ScratchDir::Tmpdir::kLeave, test::ScratchDir::Reach::kOthersMayEnter};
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

// A folder of the tree swapped for a link to another user's folder while the walk is inside it:
// neither a file listed before the swap nor a folder entered after it is reached through the link.
TEST_F(TreeWalkerTest, AFolderSwappedForALinkLeadsNowhere) {
    const fs::path outside = scratch_ / "outside";
    fs::create_directories(outside / "b/c");
    fs::create_directories(outside / "d");
    std::ofstream(outside / "b/c/x.pdf") << "another user's";
    std::ofstream(outside / "d/secret.pdf") << "another user's";
    ErrorReporter errors(-1);
    std::vector<std::string> seen;
    std::string refusal;
    TreeWalker walker(
        false, errors,
        [&](const std::string& path, bool, const std::shared_ptr<const WalkRoot>& root) {
            seen.push_back(path);
            if (seen.size() > 1) return true;
            EXPECT_NE(root, nullptr);
            if (root == nullptr) return false;
            struct stat looked {};
            EXPECT_EQ(root->lookBelow(path, looked), 0);
            // a/b/c/x.pdf is being read: "a" becomes a link out of the tree.
            fs::rename(root_ / "a", root_ / "a.old");
            fs::create_directory_symlink(outside, root_ / "a");
            struct stat now {};
            EXPECT_EQ(root->lookBelow(path, now), -1);
            EXPECT_EQ(errno, ELOOP);
            EXPECT_EQ(InputFile::tryOpenBelow(*root, path, looked, refusal), nullptr);
            // By its name alone the path now reaches the other folder's file.
            EXPECT_EQ(::stat(path.c_str(), &now), 0);
            return true;
        },
        0);
    walker.walk(root_.string());
    EXPECT_EQ(refusal, "the file changed while it was opened");
    for (const std::string& path : seen) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    // a/d, entered after the swap, is not read through the link.
    EXPECT_EQ(walker.counts().unreadableDirectories, 1u);
}

// Followed, only the caller's own links lead anywhere, and only from folders no one else can
// change: another user's link in the tree is passed over and named, so is root's own link in her
// folder (she could rename it anywhere in there), and a folder swapped for her link during the
// walk is not read through it.
TEST_F(TreeWalkerTest, FollowingLinksFollowsOnlyTheCallersOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
    const fs::path outside = scratch_ / "outside";
    fs::create_directories(outside / "b/c");
    std::ofstream(outside / "secret.pdf") << "root's";
    std::ofstream(outside / "b/c/x.pdf") << "root's";
    fs::create_directory_symlink(outside, root_ / "theirs");
    ASSERT_EQ(::lchown((root_ / "theirs").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink("../a-b", root_ / "e/own");
    fs::create_directory(root_ / "hers");
    fs::create_directory_symlink(outside, root_ / "hers/roots");
    ASSERT_EQ(::chown((root_ / "hers").c_str(), 65534, 65534), 0);
    fs::path log = scratch_ / "walk.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> seen;
    std::string refusal;
    {
        ErrorReporter errors(fd);
        TreeWalker walker(
            true, errors,
            [&](const std::string& path, bool, const std::shared_ptr<const WalkRoot>& root) {
                seen.push_back(path);
                if (path != (root_ / "a/b/c/x.pdf").string()) return true;
                EXPECT_NE(root, nullptr);
                if (root == nullptr) return false;
                struct stat looked {};
                EXPECT_EQ(root->lookBelow(path, looked), 0);
                // "a" becomes her link to root's folder while its file is being read.
                fs::rename(root_ / "a", root_ / "a.old");
                fs::create_directory_symlink(outside, root_ / "a");
                EXPECT_EQ(::lchown((root_ / "a").c_str(), 65534, 65534), 0);
                struct stat now {};
                EXPECT_EQ(root->lookBelow(path, now), -1);
                EXPECT_EQ(errno, EPERM);
                EXPECT_EQ(InputFile::tryOpenBelow(*root, path, looked, refusal), nullptr);
                return true;
            },
            0);
        walker.walk(root_.string());
        // The tree's own link, the caller's, is followed.
        EXPECT_NE(std::find(seen.begin(), seen.end(), (root_ / "e/own/w.xls").string()), seen.end());
    }
    ::close(fd);
    std::ifstream in(log);
    std::string errors((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(errors.find((root_ / "theirs").string() + ": not following a link owned by another user"),
              std::string::npos)
        << errors;
    EXPECT_NE(
        errors.find((root_ / "hers/roots").string() + ": not following a link in a folder that is not the caller's"),
        std::string::npos)
        << errors;
    for (const std::string& path : seen) EXPECT_EQ(path.find("secret"), std::string::npos) << path;
    EXPECT_FALSE(refusal.empty());
    fs::remove(log);
}

TEST_F(TreeWalkerTest, AWalkEndedEarlyLeavesNoReadingBehind) {
    ErrorReporter errors(-1);
    std::size_t seen = 0;
    {
        TreeWalker walker(
            false, errors, [&](const std::string&, bool, const std::shared_ptr<const WalkRoot>&) { return ++seen < 3; },
            4);
        EXPECT_FALSE(walker.walk(root_.string()));
    }
    EXPECT_EQ(seen, 3u);
}

}  // namespace
}  // namespace kq::scan

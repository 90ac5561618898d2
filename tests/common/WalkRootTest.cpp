/*
 * Checks that WalkRoot opens and looks at paths below a root directory without following links or
 * leaving the tree. The first test builds a small tree with links in it and runs a table of paths
 * against the root, opened once by its real name and once through a link. The second repeats one
 * refused and one allowed open while another thread keeps renaming a file beside the tree, and
 * counts the answers that differ.
 */
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/WalkRoot.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// What a walk's path below its root opens to, or the errno that stops it.
TEST(WalkRoot, OpensBelowItselfAndFollowsNoLinkOnTheWay) {
    test::ScratchDir scratch;
    const fs::path& top = scratch.path();
    fs::create_directories(top / "tree/a/b");
    fs::create_directories(top / "elsewhere/b");
    std::ofstream(top / "tree/a/b/file.pdf") << "inside";
    std::ofstream(top / "elsewhere/b/file.pdf") << "outside";
    fs::create_directory_symlink(top / "elsewhere", top / "tree/link");
    fs::create_symlink(top / "tree/a/b/file.pdf", top / "tree/a/last.pdf");
    // The root's own name may hold links: they are the caller's.
    fs::create_directory_symlink(top / "tree", top / "named");

    for (const fs::path& name : {top / "tree", top / "named"}) {
        std::shared_ptr<const WalkRoot> root = WalkRoot::open(name.string());
        ASSERT_NE(root, nullptr) << name;
        struct Case {
            std::string path;
            int flags;
            int error;  // 0: opens
        };
        const std::string base = name.string();
        // ELOOP marks a link met inside the tree, in the middle or at the end; EXDEV marks a path
        // that is not below the root, and the root itself is one. From tree/a the two ".." steps
        // climb to tree and then to top, so that way is outside before elsewhere is reached.
        const std::vector<Case> cases = {
            {base + "/a/b/file.pdf", O_RDONLY, 0},
            {base + "/a/b", O_RDONLY | O_DIRECTORY, 0},
            {base + "/link/b/file.pdf", O_RDONLY, ELOOP},
            {base + "/a/last.pdf", O_RDONLY, ELOOP},
            {base + "/a/../../elsewhere/b/file.pdf", O_RDONLY, EXDEV},
            {(top / "elsewhere/b/file.pdf").string(), O_RDONLY, EXDEV},
            {base, O_RDONLY, EXDEV},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.path);
            // Cleared so that the checks below cannot show an errno left by an earlier case.
            errno = 0;
            int fd = root->openBelow(c.path, c.flags);
            if (c.error == 0) {
                EXPECT_GE(fd, 0) << std::strerror(errno);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error);
            }
            if (fd >= 0) ::close(fd);
        }
        // A link at the end is looked at itself.
        struct stat info {};
        ASSERT_EQ(root->lookBelow(base + "/a/last.pdf", info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        ASSERT_EQ(root->lookBelow(base + "/a/b/file.pdf", info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
    }
}

// Renames anywhere on the system make openat2 answer EAGAIN for a way through "..": that is no
// answer, and the walk must still get the one it would get on a quiet system.
TEST(WalkRoot, RenamesElsewhereDoNotChangeTheAnswer) {
    test::ScratchDir scratch;
    const fs::path& top = scratch.path();
    fs::create_directories(top / "tree/a");
    fs::create_directories(top / "busy");
    std::ofstream(top / "tree/a/file.pdf") << "inside";
    std::ofstream(top / "busy/x") << "";
    std::shared_ptr<const WalkRoot> root = WalkRoot::open((top / "tree").string());
    ASSERT_NE(root, nullptr);

    std::atomic<bool> stop{false};
    std::thread renamer([&] {
        const std::string from = (top / "busy/x").string(), to = (top / "busy/y").string();
        while (!stop) {
            ::rename(from.c_str(), to.c_str());
            ::rename(to.c_str(), from.c_str());
        }
    });
    // Wrong answers are counted, not asserted on, inside the loop: a fatal assertion would return
    // before join(), and destroying a joinable std::thread terminates the process.
    int wrong = 0;
    // Leads to busy/x beside the tree, so EXDEV is expected whether or not x has that name at the
    // moment.
    const std::string outside = (top / "tree").string() + "/a/../../busy/x";
    const std::string inside = (top / "tree").string() + "/a/file.pdf";
    for (int i = 0; i < 2000; ++i) {
        errno = 0;
        int fd = root->openBelow(outside, O_RDONLY);
        if (fd >= 0 || errno != EXDEV) ++wrong;
        if (fd >= 0) ::close(fd);
        fd = root->openBelow(inside, O_RDONLY);
        if (fd < 0) ++wrong;
        if (fd >= 0) ::close(fd);
    }
    stop = true;
    renamer.join();
    EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace kq

/*
 * Checks how a path is resolved under different LinkTrust settings, and what is reported when it
 * is not. Before each test the fixture builds a small tree with a real file, links to it and to
 * its folder, a loop and a link upwards. A test then constructs a TrustedPath and reads the
 * outcome: the resolved path, held folder, name and status on success, or the refusal text or
 * error number. Cases that need something owned by another user run only as root.
 */
#include "common/TrustedPath.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

// The refusal text expected further down spells this number out, so the two must change together.
constexpr uid_t kOther = 65534;

class TrustedPathTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        // The scratch path may itself lead through a link. Unless that is resolved first, the
        // cases that trust no link would be refused, and the comparisons of resolved paths would
        // fail.
        dir_ = fs::canonical(dir_);
        fs::create_directories(dir_ / "real/sub");
        std::ofstream(dir_ / "real/sub/file.doc") << "x";
        fs::create_directory_symlink("real", dir_ / "folder-link");
        fs::create_symlink("real/sub/file.doc", dir_ / "file-link");
        fs::create_symlink("loop-b", dir_ / "loop-a");
        fs::create_symlink("loop-a", dir_ / "loop-b");
        // Its target counts from the folder holding the link, so real/sub/up leads to real.
        fs::create_directory_symlink("..", dir_ / "real/sub/up");
    }
    // A link that another user owns; only root can make one.
    bool othersLink(const fs::path& target, const fs::path& link) {
        if (::geteuid() != 0) return false;
        fs::create_symlink(target, link);
        // lchown changes the owner of the link itself; chown would follow it and change the
        // target.
        return ::lchown(link.c_str(), kOther, kOther) == 0;
    }
};

TEST_F(TrustedPathTest, ResolvesThroughTheLinksItTrustsAndHoldsTheFolder) {
    const fs::path file = dir_ / "real/sub/file.doc";
    struct Case {
        fs::path path;
        LinkTrust trust;
        fs::path resolved;  // empty: refused with `refusal`
        const char* refusal;
    } cases[] = {
        {file, LinkTrust::kNone, file, ""},
        {dir_ / "folder-link/sub/file.doc", LinkTrust::kCallersOwn, file, ""},
        {dir_ / "file-link", LinkTrust::kCallersOwn, file, ""},
        {dir_ / "real/sub/up/sub/file.doc", LinkTrust::kAny, file, ""},
        {dir_ / "real/sub/../sub/./file.doc", LinkTrust::kNone, file, ""},
        {dir_ / "folder-link/sub/file.doc", LinkTrust::kNone, {}, TrustedPath::kAnyLinkRefusal},
        {dir_ / "file-link", LinkTrust::kNone, {}, TrustedPath::kAnyLinkRefusal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        TrustedPath resolved(c.path, c.trust);
        if (c.resolved.empty()) {
            EXPECT_FALSE(resolved.ok());
            // Only the start is compared, since the refusal may go on with details after the fixed
            // reason.
            EXPECT_EQ(resolved.refusal().rfind(c.refusal, 0), 0u) << resolved.refusal();
            EXPECT_EQ(resolved.folder(), -1);
            continue;
        }
        ASSERT_TRUE(resolved.ok()) << resolved.why();
        EXPECT_EQ(resolved.resolved(), c.resolved);
        EXPECT_EQ(resolved.name(), "file.doc");
        EXPECT_TRUE(S_ISREG(resolved.status().st_mode));
        // The folder is held: renamed and replaced by a link, it still holds the file.
        fs::rename(dir_ / "real", dir_ / "moved");
        // From here a lookup by name through real would start at the root directory, so the
        // fstatat below can succeed only through the held descriptor.
        fs::create_directory_symlink("/", dir_ / "real");
        struct stat held {};
        EXPECT_EQ(::fstatat(resolved.folder(), resolved.name().c_str(), &held, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(held.st_ino, resolved.status().st_ino);
        // This removes the link and not what it points to; the rename then restores the tree for
        // the next case.
        fs::remove(dir_ / "real");
        fs::rename(dir_ / "moved", dir_ / "real");
    }
}

TEST_F(TrustedPathTest, MissingNamesLoopsAndFoldersAreTold) {
    TrustedPath missing(dir_ / "real/sub/new.doc", LinkTrust::kCallersOwn);
    ASSERT_TRUE(missing.ok());
    // A missing last name is no error: the result is ok, and a mode of 0 marks the absent file. A
    // missing folder on the way gives ENOENT instead.
    EXPECT_EQ(missing.status().st_mode, 0u) << "the folder resolves, the file does not exist";
    EXPECT_EQ(TrustedPath(dir_ / "absent/new.doc", LinkTrust::kCallersOwn).error(), ENOENT);
    EXPECT_EQ(TrustedPath(dir_ / "real/sub/file.doc/x", LinkTrust::kCallersOwn).error(), ENOTDIR);
    EXPECT_EQ(TrustedPath(dir_ / "loop-a", LinkTrust::kAny).error(), ELOOP);
    TrustedPath folder(dir_ / "real/sub/up", LinkTrust::kCallersOwn);
    ASSERT_TRUE(folder.ok());
    // The path ends in a link to a folder, so there is no separate last name; the folder itself is
    // held and the name is ".".
    EXPECT_EQ(folder.name(), ".");
    EXPECT_TRUE(S_ISDIR(folder.status().st_mode));
    EXPECT_EQ(folder.resolved(), dir_ / "real");
}

TEST_F(TrustedPathTest, AnotherUsersLinkIsFollowedOnlyWhenAnyLinkMayBe) {
    if (!othersLink(dir_ / "real", dir_ / "theirs") || !othersLink(dir_ / "real/sub/file.doc", dir_ / "theirs.doc")) {
        GTEST_SKIP() << "needs root, to give a link to another user";
    }
    for (const fs::path& path : {dir_ / "theirs/sub/file.doc", dir_ / "theirs.doc"}) {
        SCOPED_TRACE(path.string());
        TrustedPath refused(path, LinkTrust::kCallersOwn);
        EXPECT_FALSE(refused.ok());
        // The refusal names the link that stopped the walk, which for the first path is its folder
        // part and not the whole path.
        const fs::path link = path.filename() == "theirs.doc" ? path : dir_ / "theirs";
        EXPECT_EQ(refused.refusal(),
                  std::string(TrustedPath::kOthersLinkRefusal) + ": " + link.string() + " (user 65534)");
        TrustedPath followed(path, LinkTrust::kAny);
        ASSERT_TRUE(followed.ok()) << followed.why();
        EXPECT_EQ(followed.resolved(), dir_ / "real/sub/file.doc");
    }
}

// The caller's own link is followed only from a folder no one but the caller or root can change:
// whoever else may rename names there could have moved the link into the way.
TEST_F(TrustedPathTest, ALinkIsFollowedOnlyFromAFolderNoOneElseCanChange) {
    // In a folder with the sticky bit, 01777, others may add names but not rename the caller's
    // link, so it is followed; with plain 0777 it is not. The bit does not help when another user
    // owns the folder, since a folder's owner may still rename what is in it.
    struct Case {
        fs::perms mode;
        bool othersFolder;  // the folder given to another user (root only)
        LinkTrust trust;
        bool followed;
    } cases[] = {
        {fs::perms(0755), false, LinkTrust::kCallersOwn, true},
        {fs::perms(01777), false, LinkTrust::kCallersOwn, true},
        {fs::perms(0777), false, LinkTrust::kCallersOwn, false},
        {fs::perms(0775), false, LinkTrust::kCallersOwn, false},
        {fs::perms(0757), false, LinkTrust::kCallersOwn, false},
        {fs::perms(0777), false, LinkTrust::kAny, true},
        {fs::perms(0755), true, LinkTrust::kCallersOwn, false},
        {fs::perms(01777), true, LinkTrust::kCallersOwn, false},
        {fs::perms(0755), true, LinkTrust::kAny, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.othersFolder && ::geteuid() != 0) continue;
        const fs::path folder = dir_ / ("holder" + std::to_string(n++));
        fs::create_directory(folder);
        fs::create_directory_symlink(dir_ / "real", folder / "lnk");
        if (c.othersFolder) {
            ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
        }
        // The mode is set separately because the umask cuts the one given at creation: under 022,
        // a 0777 folder would come out as 0755.
        fs::permissions(folder, c.mode);
        SCOPED_TRACE(folder.string());
        // The link is tried both in the middle of a path and as its last name.
        for (const fs::path& path : {folder / "lnk/sub/file.doc", folder / "lnk"}) {
            TrustedPath resolved(path, c.trust);
            EXPECT_EQ(resolved.ok(), c.followed) << resolved.why();
            if (c.followed) continue;
            EXPECT_STREQ(resolved.refusalReason(), TrustedPath::kOthersFolderRefusal);
            // The compared text stops before the user number, which depends on who runs the test.
            EXPECT_EQ(resolved.refusal().rfind(std::string(TrustedPath::kOthersFolderRefusal) + ": " +
                                                   (folder / "lnk").string() + " (folder of user ",
                                               0),
                      0u)
                << resolved.refusal();
        }
    }
}

}  // namespace
}  // namespace kq

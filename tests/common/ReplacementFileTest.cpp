/*
 * Exercises the replacement of a file by a new one that is written apart and takes over the name
 * only at commit. Until then the name must keep its old content, and a write that is abandoned,
 * fails or is refused must leave nothing behind, which the tests check by counting directory
 * entries. File system steps are swapped for failing or limited ones, either through the
 * constructor or for a scope. The later tests cover the named temporary files used as a fallback,
 * and names that change hands during a write.
 */
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/ReplacementFile.h"
#include "support/FailingStep.h"
#include "support/FileContents.h"
#include "support/NamedFallback.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

using test::slurp;

class ReplacementFileTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        file_ = dir_ / "doc.bin";
        std::ofstream(file_, std::ios::binary) << "old content";
        // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a commit
        // that did not carry the mode over would show.
        fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    }
    // Names that begin with a dot are counted too, so a forgotten temporary file cannot hide.
    std::size_t entryCount() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

    fs::path file_;
};

TEST_F(ReplacementFileTest, CommitReplacesContentAndKeepsPermissions) {
    {
        ReplacementFile replacement(file_);
        replacement.write("new", 3);
        // The new file has no name until it is complete; libraries reach it through /proc.
        EXPECT_TRUE(replacement.isUnnamed());
        // The bytes are already written, yet doc.bin is still the only entry.
        EXPECT_EQ(entryCount(), 1u);
        EXPECT_EQ(slurp(replacement.temporaryPath()), "new");
        EXPECT_EQ(slurp(file_), "old content");
        replacement.commit();
    }
    EXPECT_EQ(slurp(file_), "new");
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_EQ(entryCount(), 1u);
}

TEST_F(ReplacementFileTest, SymbolicLinkStaysALinkAndItsTargetIsReplaced) {
    fs::path link = dir_ / "link.bin";
    // The link holds the bare name "doc.bin", which is resolved in the link's own folder.
    fs::create_symlink(file_.filename(), link);
    {
        ReplacementFile replacement(link);
        replacement.write("via link", 8);
        replacement.commit();
    }
    // A rename onto the link itself would have turned it into a regular file and left doc.bin with
    // the old content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(file_), "via link");
}

TEST_F(ReplacementFileTest, UncommittedOrFailedStepsLeaveTheOriginal) {
    {
        ReplacementFile abandoned(file_);
        abandoned.write("lost", 4);
    }
    EXPECT_EQ(slurp(file_), "old content");
    EXPECT_EQ(entryCount(), 1u);
    // Each round breaks another stage. Even the rename comes before the name changes, so the old
    // content must survive all four.
    for (const char* step : {"write", "sync", "permissions", "rename"}) {
        // Declared before the replacement that uses it, so it is still there when that one is
        // destroyed.
        test::FailingStep ops(step);
        try {
            ReplacementFile replacement(file_, ops);
            replacement.write("new", 3);
            replacement.commit();
            ADD_FAILURE() << step << " failure was not reported";
        } catch (const IOException& e) {
            ASSERT_NE(e.detail(), nullptr);
            // This is the code hr::fromErrno gives for ENOSPC; the cause must arrive intact
            // whichever step failed.
            EXPECT_EQ(static_cast<uint32_t>(e.detail()->code()), 0x80070070u) << step;
        }
        EXPECT_EQ(slurp(file_), "old content") << step;
        // Unwinding has already destroyed the replacement here, so its cleanup is part of what is
        // counted.
        EXPECT_EQ(entryCount(), 1u) << step;
    }
}

// The scope's check sees the finished new file before it has a name; its refusal leaves the
// original and nothing else, its consent lets the commit go on.
TEST_F(ReplacementFileTest, TheCheckBeforeCommitSeesTheNewFileAndCanRefuseIt) {
    for (bool refuse : {true, false}) {
        SCOPED_TRACE(refuse ? "refused" : "let through");
        ReplacementScope scope({});
        std::string seen;
        scope.checkBeforeCommit([&](int descriptor, const fs::path& target) {
            char buffer[16] = {};
            // pread takes its own offset, so it reads from the start although the writes left the
            // descriptor's position at the end, and it does not move that position.
            ssize_t got = ::pread(descriptor, buffer, sizeof buffer, 0);
            seen = got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
            EXPECT_EQ(target, fs::canonical(file_));
            EXPECT_EQ(entryCount(), 1u) << "the new file has no name yet";
            // An empty string consents; any other text refuses and can be read back from the
            // scope.
            return refuse ? std::string("it says the wrong thing") : std::string();
        });
        ReplacementFile replacement(file_);
        replacement.write("checked", 7);
        if (refuse) {
            EXPECT_THROW(replacement.commit(), ReplacementRefusedException);
            EXPECT_EQ(scope.refusal(), "it says the wrong thing");
            EXPECT_EQ(slurp(file_), "old content");
        } else {
            replacement.commit();
            EXPECT_EQ(slurp(file_), "checked");
        }
        // The string starts empty in each round, so this also proves that the check ran.
        EXPECT_EQ(seen, "checked");
        EXPECT_EQ(entryCount(), 1u);
    }
}

// The constructor itself throws, before anything could be written.
TEST_F(ReplacementFileTest, MissingOriginalRaises) { EXPECT_THROW(ReplacementFile(dir_ / "absent.bin"), IOException); }

}  // namespace
}  // namespace kq

namespace kq {
namespace {

TEST_F(ReplacementFileTest, ScopedOperationsReachRewritesThatUseTheDefault) {
    test::FailingStep ops("rename");
    {
        ScopedFileSystemOps scope(ops);
        // No operations are passed here, so the replacement takes those the scope has installed.
        ReplacementFile replacement(file_);
        replacement.write("new", 3);
        EXPECT_THROW(replacement.commit(), IOException);
    }
    // With the scope gone the usual operations are back, and the same steps succeed.
    ReplacementFile replacement(file_);
    replacement.write("new", 3);
    replacement.commit();
    EXPECT_EQ(slurp(file_), "new");
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// Where the file system makes no file without a name, the new file is named in one of a few
// fixed slots beside the original and locked; a write removes the slots a stopped run left.
TEST_F(ReplacementFileTest, NamedFallbackIsLockedAndLeftoversOfStoppedRunsGo) {
    test::WithoutUnnamedFiles named;
    ScopedFileSystemOps scope(named);
    // A slot's name is a dot, the original's name, ".kqv", the slot number and ".tmp".
    fs::path abandoned = dir_ / ".doc.bin.kqv0.tmp";
    fs::path live = dir_ / ".doc.bin.kqv1.tmp";
    std::ofstream(abandoned) << "left by a killed run";
    std::ofstream(live) << "a running write's";
    int liveFd = ::open(live.c_str(), O_RDWR);
    // The lock marks slot 1 as in use for as long as liveFd stays open.
    ASSERT_TRUE(lockTemporary(liveFd));
    {
        // The constructor alone clears leftovers and takes a slot; nothing has been written when
        // slot 0 is found empty below.
        ReplacementFile replacement(file_);
        EXPECT_FALSE(replacement.isUnnamed());
        EXPECT_EQ(slurp(live), "a running write's") << "a live write's file was taken";
        // The leftover went, and the new file took its slot, locked as live.
        EXPECT_EQ(slurp(abandoned), "") << "a leftover nobody holds stayed";
        int probe = ::open(abandoned.c_str(), O_RDWR);
        ASSERT_GE(probe, 0);
        // The holder is this same process, yet a second open of the file cannot claim it: the lock
        // belongs to the open file and not to the process.
        EXPECT_FALSE(claimAbandoned(probe));
        ::close(probe);
        replacement.write("new", 3);
        replacement.commit();
    }
    EXPECT_EQ(slurp(file_), "new");
    // Slot 0 is gone because the commit renamed it to doc.bin, while the locked slot 1 was left
    // alone.
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(live));
    // The other run ends without cleaning up; abandoned uncommitted, this one's file goes, and
    // the other's with it now that nobody holds it.
    ::close(liveFd);
    {
        ReplacementFile replacement(file_);
        replacement.write("lost", 4);
    }
    EXPECT_EQ(entryCount(), 1u);
    EXPECT_EQ(slurp(file_), "new");
}

TEST_F(ReplacementFileTest, LongestNamesWorkWithAndWithoutNamelessFiles) {
    // The name already fills the limit. At 255 bytes, the usual slot name would add 10 more and
    // could not be created, so the fallback needs a shorter one.
    fs::path longest = dir_ / std::string(NAME_MAX, 'x');
    std::ofstream(longest) << "old";
    {
        ReplacementFile replacement(longest);
        replacement.write("unnamed", 7);
        replacement.commit();
    }
    EXPECT_EQ(slurp(longest), "unnamed");
    test::WithoutUnnamedFiles named;
    ScopedFileSystemOps scope(named);
    {
        ReplacementFile replacement(longest);
        replacement.write("named", 5);
        replacement.commit();
    }
    EXPECT_EQ(slurp(longest), "named");
    // These are doc.bin from SetUp and the long name; no slot remains.
    EXPECT_EQ(entryCount(), 2u);
}

// What was read must be what the name holds, at the start and just before the rename.
TEST_F(ReplacementFileTest, ANameThatIsNoLongerTheFileReadIsNotReplaced) {
    // The descriptor stays with the file it opened, which the next line moves to moved.bin, while
    // the name goes to a new file.
    int read = ::open(file_.c_str(), O_RDONLY);
    fs::rename(file_, dir_ / "moved.bin");
    std::ofstream(file_) << "someone else's";
    try {
        // The current operations are passed only to reach the third parameter, the descriptor of
        // the file that was read.
        ReplacementFile replacement(file_, FileSystemOps::current(), read);
        ADD_FAILURE() << "bound to another file than the one read";
    } catch (const ReplacementRefusedException& e) {
        EXPECT_NE(e.fullText().find("the file changed during the write"), std::string::npos) << e.fullText();
    }
    ::close(read);
    {
        // No descriptor is given this time, so the file found under the name now, "someone
        // else's", is the one that must still be there at commit.
        ReplacementFile replacement(file_);
        replacement.write("new", 3);
        fs::rename(file_, dir_ / "moved-again.bin");
        // Following this link at commit would overwrite moved.bin, which the replacement never
        // looked at.
        fs::create_symlink(dir_ / "moved.bin", file_);
        EXPECT_THROW(replacement.commit(), ReplacementRefusedException);
    }
    EXPECT_TRUE(fs::is_symlink(file_));
    EXPECT_EQ(slurp(dir_ / "moved.bin"), "old content");
    EXPECT_EQ(slurp(dir_ / "moved-again.bin"), "someone else's");
    // The link, moved.bin and moved-again.bin; the refused new file left no entry.
    EXPECT_EQ(entryCount(), 3u);
}

}  // namespace
}  // namespace kq

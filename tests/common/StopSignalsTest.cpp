// A stop by signal ends the process at once while nothing of it has a name on disk, and waits
// for the last name to go otherwise. Each case runs in a child, since the stop is process-wide.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/StopSignals.h"
#include "common/TempFile.h"
#include "support/NamedFallback.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

// Runs body in a child and returns its wait status.
template <typename Body>
int inChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        stop::install();
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST(StopSignalsTest, ASignalWithNothingNamedEndsTheProcessAtOnce) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        int status = inChild([signal] {
            ::raise(signal);
            return 0;  // not reached
        });
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    }
}

TEST(StopSignalsTest, AStopWaitsForTheLastNamedFileAndItsRemoval) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& directory = scratch.tmpdir();
    int status = inChild([] {
        test::WithoutUnnamedFiles named;
        ScopedFileSystemOps scope(named);
        auto file = std::make_unique<TempFile>();
        ::raise(SIGTERM);
        // Still running: the named file is there, and the writer learns of the stop.
        if (stop::requested() != SIGTERM || !std::filesystem::exists(file->path())) return 1;
        try {
            stop::throwIfRequested();
            return 2;
        } catch (const StopRequestedException&) {}
        file.reset();  // the last name goes, and the process with it
        return 3;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

// A thread's folder for named files is a name too: a stop waits until it has gone with its files.
TEST(StopSignalsTest, AThreadsTemporaryFolderGoesBeforeAStopEndsTheProcess) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& directory = scratch.tmpdir();
    int status = inChild([] {
        test::WithoutUnnamedFiles named;
        ScopedFileSystemOps scope(named);
        ScopedTempFolder folder;
        TempFile file;
        if (folder.path().empty() || file.path().parent_path() != folder.path()) return 1;
        ::raise(SIGHUP);
        return 2;  // the folder and its file go on the way out, and the process with them
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST(StopSignalsTest, AProgramThatWindsDownItselfGetsTheSignalAndASecondOneEndsIt) {
    int status = inChild([] {
        {
            stop::Deferral windingDown(false);
            ::raise(SIGINT);
            if (stop::requested() != SIGINT) return 1;
        }
        // The program returns its own status after the stop.
        return stop::exitStatus(stop::requested());
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);
    status = inChild([] {
        stop::Deferral windingDown(false);
        ::raise(SIGTERM);
        ::raise(SIGTERM);
        return 0;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
}  // namespace kq

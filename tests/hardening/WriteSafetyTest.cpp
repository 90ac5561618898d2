// Every path that rewrites a user's file either replaces it whole or leaves it as it was: each
// file-system step is made to fail in turn, and a writing process is killed at random moments.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/Exception.h"
#include "common/ReplacementFile.h"
#include "support/FailingStep.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"
#include "support/TagWrites.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

using test::slurp;

const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";

struct Writer {
    const char* name;
    const char* sample;
    // Writes a tag into the file; returns false or throws on failure.
    std::function<bool(const fs::path&)> write;
};

const Writer kWriters[] = {
    {"ooxml", "letter.docx", test::writeOfficeTagWithSize},
    {"ole", "letter.doc", test::writeOfficeTagWithSize},
    {"pdf", "report-untagged.pdf", test::writePdfTag},
};

class WriteSafetyTest : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        file_ = dir_ / GetParam().sample;
        fs::copy_file(kExamples / GetParam().sample, file_);
        original_ = slurp(file_);
    }
    std::size_t entryCount() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

    test::ScratchDir scratch_;
    fs::path dir_ = scratch_.path();
    fs::path file_;
    std::string original_;
};

TEST_P(WriteSafetyTest, EachFailingStepLeavesTheOriginalAndNoTemporaryFile) {
    for (const char* step : {"create", "write", "sync", "permissions", "close", "rename"}) {
        test::FailingStep ops(step);
        bool succeeded = false;
        {
            ScopedFileSystemOps scope(ops);
            try {
                succeeded = GetParam().write(file_);
            } catch (const Exception&) {}
        }
        EXPECT_TRUE(ops.reached()) << step << ": the writer did not go through the replacement steps";
        EXPECT_FALSE(succeeded) << step << ": a failed step was reported as success";
        EXPECT_EQ(slurp(file_), original_) << step;
        EXPECT_EQ(entryCount(), 1u) << step << ": something was left beside the file";
    }
    // With nothing failing, the same write goes through.
    EXPECT_TRUE(GetParam().write(file_));
    EXPECT_NE(slurp(file_), original_);
    EXPECT_EQ(entryCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Writers, WriteSafetyTest, ::testing::ValuesIn(kWriters),
                         [](const auto& info) { return std::string(info.param.name); });

struct KillCase {
    const char* name;
    fs::path sample;
    std::vector<std::string> options;
    // A PDF write stamps the metadata with the time, so two writes of one file differ in bytes;
    // the new version is then recognised as a whole tagged file instead.
    bool stampsTime = false;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// A complete tagged PDF that another reader accepts as a whole.
bool isCompleteTaggedPdf(const fs::path& file) {
    auto check = test::runProgram("/usr/bin/qpdf", {"--check", file.string()});
    auto row = test::runProgram(std::string(KQ_BIN_DIR) + "/kqtagread", {file.string()});
    return check.exitCode == 0 && row.out.find(",Y,") != std::string::npos;
}

std::vector<std::string> namesIn(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    return names;
}

class KilledWriteTest : public ::testing::TestWithParam<KillCase> {};

// Runs kqtagwrite with TMPDIR set and sends it the signal after the given delay; returns the
// wait status.
int runAndStop(const std::vector<std::string>& args, const fs::path& tmpdir, int signal,
               std::chrono::microseconds delay) {
    std::string program = std::string(KQ_BIN_DIR) + "/kqtagwrite";
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        setenv("TMPDIR", tmpdir.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Stopped at random moments by SIGKILL and SIGTERM, a write leaves the old or the new file and
// nothing else, in the file's folder or in TMPDIR. SIGTERM ends it with status 143 (or lets it
// finish). One moment SIGKILL can hit and nothing can guard, between giving the finished file
// its name and renaming it over the original, leaves that named file: the next write of the
// document must remove it.
TEST_P(KilledWriteTest, FileIsAlwaysTheOldOrTheNewOneAndNothingStays) {
    const KillCase& c = GetParam();
    test::ScratchDir scratch;
    const fs::path& root = scratch.path();
    fs::path dir = root / "share";
    fs::path tmpdir = root / "tmp";
    fs::create_directories(dir);
    fs::create_directories(tmpdir);
    fs::path file = dir / c.sample.filename();
    const std::string kqtagwrite = std::string(KQ_BIN_DIR) + "/kqtagwrite";
    std::vector<std::string> args = c.options;
    args.push_back(file.string());
    auto reset = [&] {
        for (const std::string& name : namesIn(dir)) fs::remove(dir / name);
        fs::copy_file(c.sample, file);
    };

    // The new content, and how long a whole write takes.
    reset();
    const std::string before = slurp(file);
    auto start = std::chrono::steady_clock::now();
    auto done = test::runProgram(kqtagwrite, args);
    auto duration = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(done.exitCode, 0) << done.err;
    const std::string after = slurp(file);
    ASSERT_NE(before, after);

    std::mt19937 random(20261219);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    std::uniform_int_distribution<long> delays(0, span + span / 5);
    int sawOld = 0, sawNew = 0, stoppedCleanly = 0, namedLeftovers = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        reset();
        int signal = round % 2 == 0 ? SIGKILL : SIGTERM;
        int status = runAndStop(args, tmpdir, signal, std::chrono::microseconds(delays(random)));
        if (signal == SIGTERM) {
            // Finished, stopped by the handler, or stopped before it was in place.
            bool exited = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGTERM);
            ASSERT_TRUE(exited || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)) << status;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) ++stoppedCleanly;
        }
        std::string now = slurp(file);
        bool isNew = now == after || (c.stampsTime && now != before && isCompleteTaggedPdf(file));
        ASSERT_TRUE(now == before || isNew) << "the file is neither version";
        (now == before ? sawOld : sawNew)++;
        EXPECT_TRUE(namesIn(tmpdir).empty()) << "TMPDIR keeps " << namesIn(tmpdir).front();
        std::vector<std::string> names = namesIn(dir);
        if (names.size() > 1) {
            // Only SIGKILL, only the finished file under its slot name, removed by the next write.
            ASSERT_EQ(signal, SIGKILL);
            ASSERT_EQ(names.size(), 2u);
            std::string left = names[0] == file.filename() ? names[1] : names[0];
            EXPECT_EQ(left.rfind("." + file.filename().string() + ".kqv", 0), 0u) << left;
            ++namedLeftovers;
            ASSERT_EQ(test::runProgram(kqtagwrite, args).exitCode, 0);
            EXPECT_EQ(namesIn(dir), std::vector<std::string>{file.filename()}) << "the next write left " << left;
        }
    }
    // The last state must read cleanly: a full row or the untagged one, never a crash.
    auto row = test::runProgram(std::string(KQ_BIN_DIR) + "/kqtagread", {file.string()});
    EXPECT_EQ(row.exitCode, 0);
    EXPECT_FALSE(row.out.empty());
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
    RecordProperty("stoppedCleanly", stoppedCleanly);
    RecordProperty("namedLeftovers", namedLeftovers);
}

const fs::path kData = fs::path(KQ_TEST_DATA_DIR);

INSTANTIATE_TEST_SUITE_P(
    Programs, KilledWriteTest,
    ::testing::Values(
        KillCase{"ooxml", kExamples / "letter-untagged.docx", {"--tag-version", "S8.1.2"}},
        KillCase{"ooxml_corpus", kData / "ooxml/word-mac2011-default.docx", {"--tag-version", "S8.1.2"}},
        KillCase{"ole", kExamples / "letter.doc", {"--tag-version", "S8.1.2"}},
        KillCase{"ole_corpus", kData / "ole/TestSectionDictionary.doc", {"--tag-version", "S8.1.2"}},
        KillCase{"pdf", kExamples / "report-untagged.pdf", {"--server", "--allow-jpeg", "on"}, true},
        KillCase{"pdf_corpus", kData / "pdf/google-doc-document.pdf", {"--server", "--allow-jpeg", "on"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq

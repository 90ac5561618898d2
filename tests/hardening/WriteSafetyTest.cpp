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
#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "kqpdf/TagInterface.h"
#include "support/RunProgram.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";

// Fails one named step of a rewrite, with a disk-full error.
class FailingOps final : public FileSystemOps {
public:
    explicit FailingOps(std::string step) : step_(std::move(step)) {}
    int createUnnamed(int d, int& fd) override { return fail("create") ? -1 : FileSystemOps::createUnnamed(d, fd); }
    int createExclusive(int d, const std::string& name, int& fd) override {
        return fail("create") ? -1 : FileSystemOps::createExclusive(d, name, fd);
    }
    ssize_t write(int fd, const void* b, std::size_t n) override {
        return fail("write") ? -1 : FileSystemOps::write(fd, b, n);
    }
    int sync(int fd) override { return fail("flush") ? -1 : FileSystemOps::sync(fd); }
    int changeMode(int fd, mode_t m) override { return fail("permissions") ? -1 : FileSystemOps::changeMode(fd, m); }
    int close(int fd) override {
        int result = FileSystemOps::close(fd);
        return fail("close") ? -1 : result;
    }
    int rename(int d, const std::string& a, const std::string& b) override {
        return fail("rename") ? -1 : FileSystemOps::rename(d, a, b);
    }
    bool reached() const { return reached_; }

private:
    bool fail(const char* step) {
        if (step_ != step) return false;
        reached_ = true;
        errno = ENOSPC;
        return true;
    }
    std::string step_;
    bool reached_ = false;
};

struct Writer {
    const char* name;
    const char* sample;
    // Writes a tag into the file; returns false or throws on failure.
    std::function<bool(const fs::path&)> write;
};

bool writeOfficeTag(const fs::path& file) {
    XmlPlatformUse xml;
    auto tag = CreateFileTag(file);
    tag->SetVersion({8, 1, 2, true});
    tag->SetLastOptimizedSize({123456});
    tag->Write();
    return true;
}

bool writePdfTag(const fs::path& file) {
    PDFSettingsInfo settings{};
    settings.allowJPEG = true;
    int passes = 0;
    return pdftag::writeTag(file, settings, true, passes);
}

const Writer kWriters[] = {
    {"ooxml", "letter.docx", writeOfficeTag},
    {"ole", "letter.doc", writeOfficeTag},
    {"pdf", "report-untagged.pdf", writePdfTag},
};

class WriteSafetyTest : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kq-write-safety-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = dir_ / GetParam().sample;
        fs::copy_file(kExamples / GetParam().sample, file_);
        original_ = slurp(file_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::size_t entryCount() const { return std::distance(fs::directory_iterator(dir_), fs::directory_iterator()); }

    fs::path dir_;
    fs::path file_;
    std::string original_;
};

TEST_P(WriteSafetyTest, EachFailingStepLeavesTheOriginalAndNoTemporaryFile) {
    for (const char* step : {"create", "write", "flush", "permissions", "close", "rename"}) {
        FailingOps ops(step);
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
    const char* sample;
    std::vector<std::string> options;
    // A PDF write stamps the metadata with the time, so two writes of one file differ in bytes;
    // the new version is then recognised as a whole tagged file instead.
    bool stampsTime = false;
};

// A complete tagged PDF that another reader accepts as a whole.
bool isCompleteTaggedPdf(const fs::path& file) {
    auto check = testing::runProgram("/usr/bin/qpdf", {"--check", file.string()});
    auto row = testing::runProgram(std::string(KQ_BIN_DIR) + "/kqtagread", {file.string()});
    return check.exitCode == 0 && row.out.find(",Y,") != std::string::npos;
}

class KilledWriteTest : public ::testing::TestWithParam<KillCase> {};

// Runs kqtagwrite and kills it after the given delay; returns the exit status.
int runAndKill(const std::vector<std::string>& args, std::chrono::microseconds delay) {
    pid_t pid = fork();
    if (pid == 0) {
        int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, 1);
        dup2(devNull, 2);
        std::vector<char*> argv;
        std::string program = std::string(KQ_BIN_DIR) + "/kqtagwrite";
        argv.push_back(program.data());
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_P(KilledWriteTest, FileIsAlwaysTheOldOrTheNewOne) {
    const KillCase& c = GetParam();
    fs::path dir = fs::temp_directory_path() / ("kq-killed-write-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path file = dir / c.sample;
    const std::string kqtagwrite = std::string(KQ_BIN_DIR) + "/kqtagwrite";
    std::vector<std::string> args = c.options;
    args.push_back(file.string());

    // The new content, and how long a whole write takes.
    fs::copy_file(kExamples / c.sample, file);
    const std::string before = slurp(file);
    auto start = std::chrono::steady_clock::now();
    auto done = testing::runProgram(kqtagwrite, args);
    auto duration = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(done.exitCode, 0) << done.err;
    const std::string after = slurp(file);
    ASSERT_NE(before, after);

    std::mt19937 random(20261219);
    auto span = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    std::uniform_int_distribution<long> delays(0, span + span / 5);
    int sawOld = 0, sawNew = 0;
    for (int round = 0; round < 40; ++round) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::copy_file(kExamples / c.sample, file);
        runAndKill(args, std::chrono::microseconds(delays(random)));
        std::string now = slurp(file);
        bool isNew = now == after || (c.stampsTime && now != before && isCompleteTaggedPdf(file));
        ASSERT_TRUE(now == before || isNew) << "round " << round << ": the file is neither version";
        (now == before ? sawOld : sawNew)++;
    }
    // The last state must read cleanly: a full row or the untagged one, never a crash.
    auto row = testing::runProgram(std::string(KQ_BIN_DIR) + "/kqtagread", {file.string()});
    EXPECT_EQ(row.exitCode, 0);
    EXPECT_FALSE(row.out.empty());
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
    fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledWriteTest,
                         ::testing::Values(KillCase{"ooxml", "letter-untagged.docx", {"--version", "S8.1.2"}},
                                           KillCase{"ole", "letter.doc", {"--version", "S8.1.2"}},
                                           KillCase{
                                               "pdf", "report-untagged.pdf", {"--server", "--allow-jpeg", "on"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kq

#include "common/InputFile.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "support/ScratchDir.h"
#include "support/WithoutProc.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public test::ScratchDirTest {
protected:
    fs::path write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }
    static std::string refusal(const fs::path& path, InputFile::Links links = InputFile::Links::kFollow) {
        try {
            InputFile file(path, links);
            return "opened";
        } catch (const FileNotFoundException& e) {
            return "missing: " + e.detail()->text();
        } catch (const IOException& e) {
            return e.detail()->text();
        }
    }
};

TEST_F(InputFileTest, OnlyRegularFilesOfStoredContentAreOpened) {
    ASSERT_EQ(::mkfifo((dir_ / "pipe.pdf").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.pdf");
    fs::create_symlink("/proc/self/status", dir_ / "proc.pdf");
    fs::create_directory(dir_ / "folder.docx");
    fs::path plain = write("plain.docx", "content");
    fs::create_symlink("plain.docx", dir_ / "link.docx");
    const std::pair<fs::path, std::string> cases[] = {
        {plain, "opened"},
        {dir_ / "link.docx", "opened"},
        {dir_ / "pipe.pdf", "not a regular file"},
        {dir_ / "zero.pdf", "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir_ / "folder.docx", "a folder, not a file"},
        {dir_ / "proc.pdf", "a file of the kernel's (such as under /proc or /sys), not a document"},
        {"/proc/self/status", "a file of the kernel's (such as under /proc or /sys), not a document"},
        {dir_ / "missing.pdf",
         "missing: [errno(2) - " + std::string(std::strerror(ENOENT)) + "," + (dir_ / "missing.pdf").string() + "]"},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(refusal(path), expected) << path;
    EXPECT_EQ(refusal(dir_ / "link.docx", InputFile::Links::kRefuse), "a symbolic link, not a file");
    if (fs::exists("/sys/devices/system/cpu/online")) {
        EXPECT_EQ(refusal("/sys/devices/system/cpu/online"),
                  "a file of the kernel's (such as under /proc or /sys), not a document");
    }
}

// What was looked at is what is opened: a name given to another file in between is refused.
TEST_F(InputFileTest, AFileSwappedBetweenTheLookAndTheOpenIsRefused) {
    fs::path path = write("doc.pdf", "first");
    struct stat seen {};
    ASSERT_EQ(::stat(path.c_str(), &seen), 0);
    write("other", "second");
    fs::rename(dir_ / "other", path);
    std::string why;
    EXPECT_EQ(InputFile::tryOpen(path, InputFile::Links::kFollow, seen, why), nullptr);
    EXPECT_EQ(why, "the file changed while it was opened");

    // A symbolic link put in the place of a file that was looked at without following links.
    ASSERT_EQ(::lstat(path.c_str(), &seen), 0);
    fs::remove(path);
    fs::create_symlink("/dev/zero", path);
    EXPECT_EQ(InputFile::tryOpen(path, InputFile::Links::kRefuse, seen, why), nullptr);
    EXPECT_EQ(why, "the file changed while it was opened");
    fs::remove(path);
    fs::path swapped = write("doc.pdf", "first");
    ASSERT_EQ(::stat(swapped.c_str(), &seen), 0);
    ASSERT_NE(InputFile::tryOpen(swapped, InputFile::Links::kRefuse, seen, why), nullptr);
}

// A writer waiting in open() for a FIFO's reader, and whether it still waits.
class BlockedFifoWriter {
public:
    explicit BlockedFifoWriter(fs::path fifo) : fifo_(std::move(fifo)) {
        thread_ = std::thread([this] {
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            int fd = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
            released_ = true;
        });
    }
    ~BlockedFifoWriter() {
        // A reader of our own lets it go.
        int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        thread_.join();
        if (reader >= 0) ::close(reader);
    }
    BlockedFifoWriter(const BlockedFifoWriter&) = delete;
    BlockedFifoWriter& operator=(const BlockedFifoWriter&) = delete;

    // True once the thread sleeps inside its open (the kernel names the call it is in).
    bool waitUntilBlocked() const {
        for (int i = 0; i < 500; ++i) {
            if (tid_ != 0) {
                std::ifstream syscall("/proc/self/task/" + std::to_string(tid_.load()) + "/syscall");
                long number = -1;
                if (syscall >> number && number == SYS_openat) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Gives a released writer time to come out of its open.
    bool stillBlocked() const {
        for (int i = 0; i < 25 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !released_;
    }

private:
    fs::path fifo_;
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// A FIFO put where a regular file was looked at is refused without being opened: opening it
// would release the writer that waits for a reader (as opening a device can act by itself).
TEST_F(InputFileTest, AFifoSwappedInAfterTheLookIsNeverOpened) {
    for (InputFile::Links links : {InputFile::Links::kFollow, InputFile::Links::kRefuse}) {
        bool follow = links == InputFile::Links::kFollow;
        SCOPED_TRACE(follow ? "following links" : "refusing links");
        fs::path path = write(follow ? "followed.pdf" : "refused.pdf", "content");
        struct stat seen {};
        ASSERT_EQ(follow ? ::stat(path.c_str(), &seen) : ::lstat(path.c_str(), &seen), 0);
        fs::remove(path);
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        BlockedFifoWriter writer(path);
        ASSERT_TRUE(writer.waitUntilBlocked());
        std::string why;
        EXPECT_EQ(InputFile::tryOpen(path, links, seen, why), nullptr);
        EXPECT_EQ(why, "the file changed while it was opened");
        try {
            InputFile file(path, links, seen);
            ADD_FAILURE() << "opened";
        } catch (const IOException& e) {
            EXPECT_EQ(e.detail()->text(), "the file changed while it was opened");
        }
        EXPECT_TRUE(writer.stillBlocked());
    }
}

// Without /proc the handle's file cannot be reopened through it: the name is opened again, with
// every check kept, so files still read and what is not a document is still refused.
TEST_F(InputFileTest, WithoutProcTheNameIsOpenedAgainWithItsChecks) {
    fs::path plain = write("plain.pdf", "content");
    ASSERT_EQ(::mkfifo((dir_ / "pipe.pdf").c_str(), 0600), 0);
    fs::create_symlink("plain.pdf", dir_ / "link.pdf");
    fs::path swapped = write("swapped.pdf", "first");
    struct stat seen {};
    ASSERT_EQ(::stat(swapped.c_str(), &seen), 0);
    write("other", "second");
    fs::rename(dir_ / "other", swapped);
    std::optional<int> status = test::runWithoutProc([&] {
        if (fs::exists("/proc/self")) return 10;
        std::string why;
        auto file = InputFile::tryOpen(plain, InputFile::Links::kFollow, why);
        char buffer[16];
        if (!file || file->readAt(0, buffer, sizeof buffer) != 7) return 11;
        if (refusal(dir_ / "link.pdf") != "opened") return 12;
        if (refusal(dir_ / "link.pdf", InputFile::Links::kRefuse) != "a symbolic link, not a file") return 13;
        if (refusal(dir_ / "pipe.pdf") != "not a regular file") return 14;
        if (refusal("/dev/zero") != "not a regular file") return 15;
        if (InputFile::tryOpen(swapped, InputFile::Links::kFollow, seen, why) ||
            why != "the file changed while it was opened") {
            return 16;
        }
        return 0;
    });
    if (!status) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*status, 0);
}

// Reads end at the size the file was opened with, however it grows; the descriptor is not left
// non-blocking for the libraries it is handed to.
TEST_F(InputFileTest, ReadsStopAtTheSizeTheFileWasOpenedWith) {
    fs::path path = write("growing.jpg", "0123456789");
    auto file = std::make_shared<InputFile>(path);
    std::ofstream(path, std::ios::binary | std::ios::app) << std::string(100000, 'x');
    EXPECT_EQ(file->size(), 10u);
    EXPECT_EQ(::fcntl(file->descriptor(), F_GETFL) & O_NONBLOCK, 0);
    char buffer[200000];
    EXPECT_EQ(file->readAt(0, buffer, sizeof buffer), 10);
    EXPECT_EQ(file->readAt(8, buffer, sizeof buffer), 2);
    EXPECT_EQ(file->readAt(10, buffer, sizeof buffer), 0);
    EXPECT_EQ(file->readAt(1u << 30, buffer, 1), 0);

    FileInputStream stream(file);
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 10u);
    EXPECT_EQ(std::string(buffer, 10), "0123456789");
    EXPECT_EQ(stream.readByte(), -1);
    stream.seek(-3, SeekFromEnd);
    EXPECT_EQ(stream.tell(), 7);
    EXPECT_EQ(stream.skip(100), 3u);
    // Two streams over one file keep their own places.
    FileInputStream other(file);
    EXPECT_EQ(other.readByte(), '0');
    EXPECT_EQ(stream.readByte(), -1);
}

// A library that opens names gets the open file, even once its name has gone.
TEST_F(InputFileTest, TheDescriptorPathReachesTheFileOpened) {
    fs::path path = write("a.pdf", "kept");
    InputFile file(path);
    fs::remove(path);
    write("a.pdf", "another");
    InputFile again(file.descriptorPath());
    EXPECT_EQ(again.size(), 4u);
    char buffer[8];
    ASSERT_EQ(again.readAt(0, buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "kept");
}

}  // namespace
}  // namespace kq

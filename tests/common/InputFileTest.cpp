#include "common/InputFile.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "support/TempDirTest.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

class InputFileTest : public testing::TempDirTest {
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

#pragma once

#include <filesystem>
#include <memory>

#include "common/InputFile.h"
#include "common/InputStream.h"

namespace kq {

// Reads a file from the file system through an InputFile, with a buffer of its own. Reads are
// positioned (pread), so that several streams over one InputFile keep their own places. The
// end of the stream is the file's size when it was opened.
class FileInputStream final : public InputStream {
public:
    // Opens the file (following links); throws as InputFile does.
    explicit FileInputStream(const std::filesystem::path& path);
    explicit FileInputStream(std::shared_ptr<const InputFile> file);
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    void close() override;
    std::size_t read(void* buffer, std::size_t count) override;
    int readByte() override;
    void seek(int64_t offset, int origin) override;
    // A seek bounded by the file's size, so that skipping costs nothing however far it goes.
    uint64_t skip(uint64_t count) override;
    int64_t tell() override;
    const std::filesystem::path& path() const { return path_; }
    // The open file read; null once the stream is closed.
    const std::shared_ptr<const InputFile>& file() const { return file_; }

private:
    static constexpr std::size_t kBufferSize = 1u << 16;
    // Refills the buffer; false at the end or on a read error.
    bool fill();
    [[noreturn]] static void throwSeekFailure();

    std::filesystem::path path_;
    std::shared_ptr<const InputFile> file_;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t begin_ = 0;     // next unread byte of the buffer
    std::size_t end_ = 0;       // bytes in the buffer
    int64_t filePosition_ = 0;  // the file offset just past the buffer's bytes
};

}  // namespace kq

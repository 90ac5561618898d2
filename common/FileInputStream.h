#pragma once

#include <filesystem>
#include <memory>

#include "common/InputStream.h"

namespace kq {

// Reads a file from the file system; the file is opened at construction. Buffered on a plain
// file descriptor rather than a stdio stream: stdio links every open stream into one
// process-wide list under one lock, which threads opening many small files contend for.
class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(const std::filesystem::path& path);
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

private:
    static constexpr std::size_t kBufferSize = 1u << 16;
    // Refills the buffer; false at the end or on a read error.
    bool fill();
    [[noreturn]] static void throwSeekFailure();

    std::filesystem::path path_;
    int fd_ = -1;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t begin_ = 0;     // next unread byte of the buffer
    std::size_t end_ = 0;       // bytes in the buffer
    int64_t filePosition_ = 0;  // where the descriptor stands: just past the buffer's bytes
};

}  // namespace kq

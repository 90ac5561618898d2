#pragma once

#include <optional>

#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/TempFile.h"

namespace kq {

// Reads a temporary file, from memory while it is held there; the TempFile must outlive the
// stream and must not be written while the stream reads it.
class TempFileInputStream final : public InputStream {
public:
    explicit TempFileInputStream(const TempFile& file);
    std::size_t read(void* buffer, std::size_t count) override;
    int readByte() override;
    void seek(int64_t offset, int origin) override;
    uint64_t skip(uint64_t count) override;
    int64_t tell() override;

private:
    std::optional<FileInputStream> disk_;
    const std::string* held_ = nullptr;
    std::size_t position_ = 0;
};

// Writes a temporary file from its start, emptying it first. A file held in memory is written
// out once it grows past TempFile::kMaxHeldBytes.
class TempFileOutputStream final : public OutputStream {
public:
    explicit TempFileOutputStream(const TempFile& file);
    void flush() override;
    int writeByte(int value) override;
    std::size_t write(const void* buffer, std::size_t count) override;

private:
    const TempFile& file_;
    std::optional<FileOutputStream> disk_;
};

}  // namespace kq

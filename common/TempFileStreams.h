#pragma once

#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/TempFile.h"

namespace kq {

// Reads a temporary file; the TempFile must outlive the stream.
class TempFileInputStream final : public InputStream {
public:
    explicit TempFileInputStream(const TempFile& file) : inner_(file.path()) {}
    std::size_t read(void* buffer, std::size_t count) override { return inner_.read(buffer, count); }
    int readByte() override { return inner_.readByte(); }
    void seek(int64_t offset, int origin) override { inner_.seek(offset, origin); }
    int64_t tell() override { return inner_.tell(); }

private:
    FileInputStream inner_;
};

// Writes a temporary file from its start, emptying it first.
class TempFileOutputStream final : public OutputStream {
public:
    explicit TempFileOutputStream(const TempFile& file) : inner_(file.path(), false) {}
    void flush() override { inner_.flush(); }
    int writeByte(int value) override { return inner_.writeByte(value); }
    std::size_t write(const void* buffer, std::size_t count) override { return inner_.write(buffer, count); }

private:
    FileOutputStream inner_;
};

}  // namespace kq

#pragma once

#include "common/InputStream.h"

namespace kq {

// Reads bytes that the caller owns; they must outlive the stream.
class MemoryInputStream final : public InputStream {
public:
    MemoryInputStream(const void* data, std::size_t size)
        : data_(static_cast<const unsigned char*>(data)), size_(size) {}
    std::size_t read(void* buffer, std::size_t count) override;
    int readByte() override;
    void seek(int64_t offset, int origin) override;
    int64_t tell() override { return static_cast<int64_t>(position_); }

private:
    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

}  // namespace kq

#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/InputStream.h"

namespace kq {

// Reads a file from the file system; the file is opened at construction.
class FileInputStream final : public InputStream {
public:
    explicit FileInputStream(const std::filesystem::path& path);
    void close() override;
    std::size_t read(void* buffer, std::size_t count) override;
    int readByte() override;
    void seek(int64_t offset, int origin) override;
    // A seek bounded by the file's size, so that skipping costs nothing however far it goes.
    uint64_t skip(uint64_t count) override;
    int64_t tell() override;
    const std::filesystem::path& path() const { return path_; }

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::filesystem::path path_;
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace kq

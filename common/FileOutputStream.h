#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "common/OutputStream.h"

namespace kq {

class FileOutputStream final : public OutputStream {
public:
    // Truncates the file unless append is true; throws FileCreateException.
    FileOutputStream(const std::filesystem::path& path, bool append);
    void flush() override;
    int writeByte(int value) override;
    std::size_t write(const void* buffer, std::size_t count) override;

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, Closer> file_;
};

}  // namespace kq

#pragma once

#include <filesystem>
#include <memory>

#include "common/OutputStream.h"

namespace kq {

// Writes a file, buffered on a plain file descriptor (see FileInputStream for why not stdio).
// Data still buffered at destruction is written then, and a failure of that last write is lost:
// callers that need to know call flush() first.
class FileOutputStream final : public OutputStream {
public:
    // Empties the file unless append is true; throws FileCreateException.
    FileOutputStream(const std::filesystem::path& path, bool append);
    ~FileOutputStream() override;
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    void flush() override;
    int writeByte(int value) override;
    std::size_t write(const void* buffer, std::size_t count) override;

private:
    static constexpr std::size_t kBufferSize = 1u << 16;
    // The platform's open for writing (FileOutputStreamSystem.cpp, or windows/ there): the descriptor,
    // or -1 with errno set.
    static int openFile(const std::filesystem::path& path, bool append);
    // Writes all bytes or throws IOException.
    void writeOut(const unsigned char* data, std::size_t count);

    int fd_ = -1;
    std::unique_ptr<unsigned char[]> buffer_;
    std::size_t used_ = 0;
};

}  // namespace kq

/*
 * Collects small writes in a 64 KiB buffer and passes them to a descriptor in the order they came.
 * write flushes when the next bytes do not fit, and sends large blocks straight out; writeOut
 * repeats until the system has taken every byte or an error is thrown. The buffer is allocated at
 * the first small write.
 */
#include "common/FileOutputStream.h"

#include <cerrno>
#include <cstring>

#include "common/Exception.h"
#include "common/SystemFiles.h"

namespace kq {

FileOutputStream::FileOutputStream(const std::filesystem::path& path, bool append) : fd_(openFile(path, append)) {
    // When a constructor throws, the destructor does not run; with a negative descriptor there is
    // nothing to close.
    if (fd_ < 0) throw FileCreateException(std::make_unique<ErrnoErrorDetail>(errno));
}

FileOutputStream::~FileOutputStream() {
    // An exception leaving a destructor would end the program.
    try {
        flush();
    } catch (...) {}
    closeDescriptor(fd_);
}

void FileOutputStream::writeOut(const unsigned char* data, std::size_t count) {
    while (count > 0) {
        ssize_t written = writeToDescriptor(fd_, data, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        }
        // The system may take fewer bytes than asked; the loop goes on with the rest.
        data += written;
        count -= static_cast<std::size_t>(written);
    }
}

void FileOutputStream::flush() {
    if (used_ == 0) return;
    std::size_t count = used_;
    // Dropped even when the write fails, as stdio does, so a failing stream does not retry the
    // same bytes at every later call.
    used_ = 0;
    writeOut(buffer_.get(), count);
}

int FileOutputStream::writeByte(int value) {
    unsigned char byte = static_cast<unsigned char>(value);
    write(&byte, 1);
    return byte;
}

std::size_t FileOutputStream::write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    const auto* data = static_cast<const unsigned char*>(buffer);
    // With 60000 bytes held, a write of 10000 would make 70000, over 65536, so the 60000 go out
    // first and the new bytes start an empty buffer.
    if (used_ + count > kBufferSize) flush();
    // used_ is 0 by now for such a count, so writing directly cannot overtake buffered bytes.
    if (count >= kBufferSize) {
        writeOut(data, count);
        return count;
    }
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
    std::memcpy(buffer_.get() + used_, data, count);
    used_ += count;
    return count;
}

}  // namespace kq

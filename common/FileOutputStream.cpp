#include "common/FileOutputStream.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"

namespace kq {

namespace {

[[noreturn]] void throwCreateFailure(int error) {
    throw FileCreateException(std::make_unique<ErrnoErrorDetail>(error));
}

// Opened for writing from the start and emptied, except that a file that is already empty is
// not truncated again: on ext4 a truncation to zero makes the next close write the new data out
// to disk at once (its guard for files replaced by truncate-and-rewrite), which for a
// short-lived temporary file costs a disk write, and with discard a discard on deletion,
// instead of nothing.
int openEmptied(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) throwCreateFailure(errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        int error = errno;
        ::close(fd);
        throwCreateFailure(error);
    }
    return fd;
}

}  // namespace

FileOutputStream::FileOutputStream(const std::filesystem::path& path, bool append) {
    if (append) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd_ < 0) throwCreateFailure(errno);
    } else {
        fd_ = openEmptied(path);
    }
}

FileOutputStream::~FileOutputStream() {
    try {
        flush();
    } catch (...) {}
    ::close(fd_);
}

void FileOutputStream::writeOut(const unsigned char* data, std::size_t count) {
    while (count > 0) {
        ssize_t written = ::write(fd_, data, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        }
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
    if (used_ + count > kBufferSize) flush();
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

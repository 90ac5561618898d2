#include "cfb/detail/LockedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "common/HResult.h"
#include "common/InputFile.h"

namespace kq::cfb::detail {

LockedFile::~LockedFile() { close(); }

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void LockedFile::close() noexcept {
    // Closing the last descriptor of the description drops its lock.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

int32_t LockedFile::open(const std::filesystem::path& path, Access access, Lock lock, bool create) {
    close();
    if (access == Access::Read && !create) return openForReading(path, lock);
    // Non-blocking and taking no terminal, so that a FIFO or device given for a document cannot
    // stall the open; only regular files get past the check in adopt().
    int flags = (access == Access::Read ? O_RDONLY : O_RDWR) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (create) flags |= O_CREAT;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) return hr::STG_E_FILENOTFOUND;
        return hr::fromErrno(error);
    }
    int32_t result = adopt(fd, lock);
    if (hr::succeeded(result)) ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return result;
}

int32_t LockedFile::openForReading(const std::filesystem::path& path, Lock lock) {
    // Opened as every input is, so that nothing but a regular file of stored content is opened.
    std::string why;
    int error = 0;
    std::shared_ptr<const InputFile> file = InputFile::tryOpen(path, InputFile::Links::kFollow, why, &error);
    if (!file) {
        if (error == ENOENT) return hr::STG_E_FILENOTFOUND;
        if (error != 0) return hr::fromErrno(error);
        struct stat info {};
        return hr::fromErrno(::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    int fd = file->duplicate();
    if (fd < 0) return hr::fromErrno(errno);
    return adopt(fd, lock, file->size());
}

int32_t LockedFile::adopt(int fd, Lock lock, uint64_t maxSize) {
    close();
    fd_ = fd;
    int32_t result = lockAndMeasure(lock, maxSize);
    if (hr::failed(result)) close();
    return result;
}

int32_t LockedFile::lockAndMeasure(Lock lock, uint64_t maxSize) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return hr::fromErrno(errno);
    if (!S_ISREG(info.st_mode)) return hr::fromErrno(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    // The kernel's files (/proc, /sys) are regular too, but hold no document.
    if (isKernelFile(fd_)) return hr::fromErrno(EINVAL);
    if (lock != Lock::None) {
        struct flock request {};
        // A descriptor opened for reading only cannot hold a write lock; a shared lock still
        // keeps writers out, which is all a read-only exclusive open can promise.
        bool writable = (::fcntl(fd_, F_GETFL) & O_ACCMODE) != O_RDONLY;
        request.l_type = (lock == Lock::Exclusive && writable) ? F_WRLCK : F_RDLCK;
        request.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_OFD_SETLK, &request) != 0) {
            int error = errno;
            if (error == EAGAIN || error == EACCES) return hr::STG_E_SHAREVIOLATION;
            return hr::fromErrno(error);
        }
    }
    size_ = std::min(static_cast<uint64_t>(info.st_size < 0 ? 0 : info.st_size), maxSize);
    return hr::S_OK;
}

int32_t LockedFile::readAt(uint64_t offset, void* buffer, std::size_t count) const {
    auto* bytes = static_cast<uint8_t*>(buffer);
    std::size_t beyond = 0;
    if (offset >= size_) {
        beyond = count;
    } else if (count > size_ - offset) {
        beyond = count - static_cast<std::size_t>(size_ - offset);
    }
    std::memset(bytes + (count - beyond), 0, beyond);
    count -= beyond;
    while (count > 0) {
        ssize_t done = ::pread(fd_, bytes, count, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            return hr::fromErrno(errno);
        }
        if (done == 0) {
            std::memset(bytes, 0, count);
            return hr::S_OK;
        }
        bytes += done;
        offset += static_cast<uint64_t>(done);
        count -= static_cast<std::size_t>(done);
    }
    return hr::S_OK;
}

}  // namespace kq::cfb::detail

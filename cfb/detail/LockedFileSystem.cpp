#include "cfb/detail/LockedFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/HResult.h"
#include "common/InputFile.h"

namespace kq::cfb::detail {

int32_t LockedFile::openForWriting(const std::filesystem::path& path, Access access, Lock lock, bool create) {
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

int32_t LockedFile::readingFailure(const std::filesystem::path& path, int error) {
    if (error == ENOENT) return hr::STG_E_FILENOTFOUND;
    if (error != 0) return hr::fromErrno(error);
    struct stat info {};
    return hr::fromErrno(::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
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

// An open-file-description lock goes with the description's last descriptor, and a lock taken
// again through the same description replaces it.
void LockedFile::releaseLock() noexcept {}

}  // namespace kq::cfb::detail

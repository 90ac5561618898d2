#include "cfb/detail/LockedFile.h"

#include <algorithm>
#include <cerrno>

#include "common/HResult.h"
#include "common/windows/Win32Files.h"

namespace kq::cfb::detail {

namespace {

// The share mode that stands for a lock: a shared lock lets others read, an exclusive one
// lets nobody in.
unsigned shareModeOf(LockedFile::Lock lock) {
    switch (lock) {
        case LockedFile::Lock::None: return win32::kShareRead | win32::kShareWrite | win32::kShareDelete;
        case LockedFile::Lock::Shared: return win32::kShareRead;
        case LockedFile::Lock::Exclusive: return win32::kShareNone;
    }
    return win32::kShareNone;
}

int32_t resultOf(const win32::Failure& failure) {
    if (failure.sharing) return hr::STG_E_SHAREVIOLATION;
    if (failure.error == ENOENT || failure.error == ENOTDIR) return hr::STG_E_FILENOTFOUND;
    return hr::fromErrno(failure.error);
}

}  // namespace

// On Windows the lock is the share mode of the open itself, which other openers meet as a
// sharing violation.
int32_t LockedFile::openForWriting(const std::filesystem::path& path, Access access, Lock lock, bool create) {
    win32::Failure failure;
    int fd = win32::openFile(path, access == Access::ReadWrite, shareModeOf(lock), create, failure);
    if (fd < 0) return resultOf(failure);
    return adopt(fd, Lock::None);
}

// An input is opened keeping nobody out, so another opener's share mode shows only as EAGAIN.
int32_t LockedFile::readingFailure(const std::filesystem::path&, int error) {
    if (error == ENOENT) return hr::STG_E_FILENOTFOUND;
    if (error == EAGAIN) return hr::STG_E_SHAREVIOLATION;
    if (error != 0) return hr::fromErrno(error);
    return hr::fromErrno(EINVAL);
}

// A descriptor opened elsewhere keeps the share mode it was opened with; a lock asked for here
// is a whole-file lock that other handles meet as a lock violation.
int32_t LockedFile::lockAndMeasure(Lock lock, uint64_t maxSize) {
    win32::FileFacts facts;
    win32::Failure failure;
    if (!win32::factsOf(fd_, facts, failure)) return resultOf(failure);
    if (facts.directory) return hr::fromErrno(EISDIR);
    if (!facts.disk) return hr::fromErrno(EINVAL);
    if (lock != Lock::None && !win32::lockWhole(fd_, lock == Lock::Exclusive, failure)) return resultOf(failure);
    size_ = std::min(facts.size, maxSize);
    return hr::S_OK;
}

void LockedFile::releaseLock() noexcept { win32::unlockWhole(fd_); }

}  // namespace kq::cfb::detail

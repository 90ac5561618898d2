#include "cfb/detail/LockedFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/SystemFiles.h"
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
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = -1;
    size_ = 0;
}

// On Windows the lock is the share mode of the open itself, which other openers meet as a
// sharing violation.
int32_t LockedFile::open(const std::filesystem::path& path, Access access, Lock lock, bool create) {
    close();
    if (access == Access::Read && !create) return openForReading(path, lock);
    win32::Failure failure;
    int fd = win32::openFile(path, access == Access::ReadWrite, shareModeOf(lock), create, failure);
    if (fd < 0) return resultOf(failure);
    return adopt(fd, Lock::None);
}

// Opened as every input is, which keeps nobody out; the lock asked for is then taken on it.
int32_t LockedFile::openForReading(const std::filesystem::path& path, Lock lock) {
    std::string why;
    int error = 0;
    std::shared_ptr<const InputFile> file = InputFile::tryOpen(path, InputFile::Links::kFollow, why, &error);
    if (!file) {
        if (error == ENOENT) return hr::STG_E_FILENOTFOUND;
        if (error == EAGAIN) return hr::STG_E_SHAREVIOLATION;
        if (error != 0) return hr::fromErrno(error);
        return hr::fromErrno(EINVAL);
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
    if (count == 0) return hr::S_OK;
    ssize_t done = readAtOffset(fd_, bytes, count, offset);
    if (done < 0) return hr::fromErrno(errno);
    // The file shrank: what is missing reads as zero.
    std::memset(bytes + done, 0, count - static_cast<std::size_t>(done));
    return hr::S_OK;
}

}  // namespace kq::cfb::detail

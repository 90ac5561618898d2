#include "cfb/detail/LockedFile.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/SystemFiles.h"

// How a share mode is taken (a lock, or the open's own share mode) is the platform's:
// LockedFileSystem.cpp, or windows/LockedFileSystem.cpp.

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
    if (fd_ >= 0) releaseLock();
    if (fd_ >= 0) closeDescriptor(fd_);
    fd_ = -1;
    size_ = 0;
}

int32_t LockedFile::open(const std::filesystem::path& path, Access access, Lock lock, bool create) {
    close();
    if (access == Access::Read && !create) return openForReading(path, lock);
    return openForWriting(path, access, lock, create);
}

int32_t LockedFile::openForReading(const std::filesystem::path& path, Lock lock) {
    // Opened as every input is, so that nothing but a regular file of stored content is opened.
    std::string why;
    int error = 0;
    std::shared_ptr<const InputFile> file = InputFile::tryOpen(path, InputFile::Links::kFollow, why, &error);
    if (!file) return readingFailure(path, error);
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
        ssize_t done = readAtOffset(fd_, bytes, count, offset);
        if (done < 0) {
            if (errno == EINTR) continue;
            return hr::fromErrno(errno);
        }
        if (done == 0) {
            // The file shrank: what is missing reads as zero.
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

#include "common/FileInputStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"

namespace kq {

namespace {

// read() that retries when interrupted; -1 on an error.
ssize_t readSome(int fd, void* buffer, std::size_t count) {
    for (;;) {
        ssize_t got = ::read(fd, buffer, count);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

FileInputStream::FileInputStream(const std::filesystem::path& path) : path_(path) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        throw FileNotFoundException(std::make_unique<DualErrorDetail>(
            std::make_unique<ErrnoErrorDetail>(error), std::make_unique<StringErrorDetail>(path_.string())));
    }
}

FileInputStream::~FileInputStream() { close(); }

void FileInputStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    begin_ = end_ = 0;
}

void FileInputStream::throwSeekFailure() { throw IOException(Exception::text("Error setting the seek pointer")); }

bool FileInputStream::fill() {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
    ssize_t got = readSome(fd_, buffer_.get(), kBufferSize);
    begin_ = 0;
    end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    filePosition_ += static_cast<int64_t>(end_);
    return end_ > 0;
}

std::size_t FileInputStream::read(void* buffer, std::size_t count) {
    if (fd_ < 0 || count == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = std::min(count, end_ - begin_);
    if (done > 0) std::memcpy(out, buffer_.get() + begin_, done);
    begin_ += done;
    while (done < count) {
        std::size_t wanted = count - done;
        if (wanted >= kBufferSize) {
            // Large reads go straight to the caller's memory; the buffer then no longer holds
            // the bytes just before the descriptor's position.
            begin_ = end_ = 0;
            ssize_t got = readSome(fd_, out + done, wanted);
            if (got <= 0) break;
            filePosition_ += got;
            done += static_cast<std::size_t>(got);
            continue;
        }
        if (!fill()) break;
        std::size_t part = std::min(wanted, end_);
        std::memcpy(out + done, buffer_.get(), part);
        begin_ = part;
        done += part;
    }
    return done;
}

int FileInputStream::readByte() {
    if (fd_ < 0) return -1;
    if (begin_ == end_ && !fill()) return -1;
    return buffer_[begin_++];
}

void FileInputStream::seek(int64_t offset, int origin) {
    if (fd_ < 0) throwSeekFailure();
    int64_t bufferStart = filePosition_ - static_cast<int64_t>(end_);
    int64_t target = 0;
    if (origin == SeekFromStart) {
        target = offset;
    } else if (origin == SeekFromCurrent) {
        target = tell() + offset;
    } else if (origin == SeekFromEnd) {
        off_t moved = ::lseek(fd_, static_cast<off_t>(offset), SEEK_END);
        if (moved < 0) throwSeekFailure();
        begin_ = end_ = 0;
        filePosition_ = moved;
        return;
    } else {
        throwSeekFailure();
    }
    if (target < 0) throwSeekFailure();
    // Within what the buffer holds: no call to the system at all.
    if (target >= bufferStart && target <= filePosition_ && end_ > 0) {
        begin_ = static_cast<std::size_t>(target - bufferStart);
        return;
    }
    off_t moved = ::lseek(fd_, static_cast<off_t>(target), SEEK_SET);
    if (moved < 0) throwSeekFailure();
    begin_ = end_ = 0;
    filePosition_ = moved;
}

uint64_t FileInputStream::skip(uint64_t count) {
    if (fd_ < 0 || count == 0) return 0;
    struct stat info {};
    int64_t here = tell();
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) return InputStream::skip(count);
    uint64_t left = info.st_size > here ? static_cast<uint64_t>(info.st_size - here) : 0;
    uint64_t skipped = std::min(count, left);
    seek(here + static_cast<int64_t>(skipped), SeekFromStart);
    return skipped;
}

int64_t FileInputStream::tell() {
    if (fd_ < 0) return -1;
    return filePosition_ - static_cast<int64_t>(end_ - begin_);
}

}  // namespace kq

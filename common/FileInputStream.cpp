#include "common/FileInputStream.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>

#include "common/Exception.h"

namespace kq {

FileInputStream::FileInputStream(const std::filesystem::path& path) : path_(path) {
    file_.reset(std::fopen(path_.c_str(), "rb"));
    if (!file_) {
        int error = errno;
        throw FileNotFoundException(std::make_unique<DualErrorDetail>(
            std::make_unique<ErrnoErrorDetail>(error), std::make_unique<StringErrorDetail>(path_.string())));
    }
}

void FileInputStream::close() { file_.reset(); }

std::size_t FileInputStream::read(void* buffer, std::size_t count) {
    if (!file_ || count == 0) return 0;
    return std::fread(buffer, 1, count, file_.get());
}

int FileInputStream::readByte() {
    if (!file_) return -1;
    int value = std::fgetc(file_.get());
    return value == EOF ? -1 : value;
}

void FileInputStream::seek(int64_t offset, int origin) {
    if (!file_ || fseeko(file_.get(), static_cast<off_t>(offset), origin) != 0) {
        throw IOException(Exception::text("Error setting the seek pointer"));
    }
}

uint64_t FileInputStream::skip(uint64_t count) {
    if (!file_ || count == 0) return 0;
    struct stat info {};
    off_t here = ftello(file_.get());
    if (fstat(fileno(file_.get()), &info) != 0 || !S_ISREG(info.st_mode) || here < 0) return InputStream::skip(count);
    uint64_t left = info.st_size > here ? static_cast<uint64_t>(info.st_size - here) : 0;
    uint64_t skipped = std::min(count, left);
    if (fseeko(file_.get(), static_cast<off_t>(here + static_cast<off_t>(skipped)), SEEK_SET) != 0) {
        return InputStream::skip(count);
    }
    return skipped;
}

int64_t FileInputStream::tell() { return file_ ? static_cast<int64_t>(ftello(file_.get())) : -1; }

}  // namespace kq

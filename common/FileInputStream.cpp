#include "common/FileInputStream.h"

#include <cerrno>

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

int64_t FileInputStream::tell() { return file_ ? static_cast<int64_t>(ftello(file_.get())) : -1; }

}  // namespace kq

#include "common/FileOutputStream.h"

#include <cerrno>

#include "common/Exception.h"

namespace kq {

FileOutputStream::FileOutputStream(const std::filesystem::path& path, bool append) {
    file_.reset(std::fopen(path.c_str(), append ? "ab" : "wb"));
    if (!file_) throw FileCreateException(std::make_unique<ErrnoErrorDetail>(errno));
}

void FileOutputStream::flush() {
    if (std::fflush(file_.get()) != 0) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
}

int FileOutputStream::writeByte(int value) {
    if (std::fputc(value, file_.get()) == EOF) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
    return value & 0xFF;
}

std::size_t FileOutputStream::write(const void* buffer, std::size_t count) {
    if (count == 0) return 0;
    if (std::fwrite(buffer, 1, count, file_.get()) < count) {
        throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
    }
    return count;
}

}  // namespace kq

#include "common/FileOutputStream.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {

// Opened for writing from the start and emptied, except that a file that is already empty is
// not truncated again: on ext4 a truncation to zero makes the next close write the new data out
// to disk at once (its guard for files replaced by truncate-and-rewrite), which for a
// short-lived temporary file costs a disk write, and with discard a discard on deletion,
// instead of nothing.
int FileOutputStream::openFile(const std::filesystem::path& path, bool append) {
    if (append) return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (S_ISREG(info.st_mode) && info.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace kq

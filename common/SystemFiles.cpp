/*
 * Puts single POSIX calls behind plain functions that do no retrying, so short counts and EINTR
 * reach the caller, and turns descriptor paths back into the numbers they name.
 */
#include "common/SystemFiles.h"

#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kq {

// Leaves the descriptor's own position unmoved.
ssize_t readAtOffset(int fd, void* buffer, std::size_t count, uint64_t offset) {
    return ::pread(fd, buffer, count, static_cast<off_t>(offset));
}

ssize_t writeToDescriptor(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }

int duplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool fileIdentityOf(int fd, std::uint64_t& device, std::uint64_t& index) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    device = info.st_dev;
    index = info.st_ino;
    return true;
}

int openForReading(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

int closeDescriptor(int fd) { return ::close(fd); }

// Returns the number already open in this process, not a duplicate, so closing it closes the
// original.
int descriptorNamed(const std::filesystem::path& path) {
    std::string_view name = path.native();
    for (std::string_view prefix : {std::string_view("/proc/self/fd/"), std::string_view("/dev/fd/")}) {
        if (!name.starts_with(prefix)) continue;
        std::string_view digits = name.substr(prefix.size());
        int fd = -1;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
        // The whole remainder must be one number: "/dev/fd/7" gives 7, while "/dev/fd/",
        // "/dev/fd/7x" and a value too large for int give -1.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || fd < 0) return -1;
        // F_GETFL fails when the number is not open, so flags is checked before its bits.
        int flags = ::fcntl(fd, F_GETFL);
        // A descriptor that cannot read (O_PATH or write-only) is for the name to reopen.
        if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_WRONLY) return -1;
        return fd;
    }
    return -1;
}

int checkWritable(const std::filesystem::path& path) { return ::access(path.c_str(), W_OK); }

}  // namespace kq

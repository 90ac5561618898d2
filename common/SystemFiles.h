#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <sys/types.h>

namespace kq {

// The few descriptor operations the rooms above call directly, so that they hold no system
// call of one platform. Each returns like the POSIX call it stands for: -1 with errno set.

// Up to count bytes at offset (pread).
ssize_t readAtOffset(int fd, void* buffer, std::size_t count, uint64_t offset);
// Up to count bytes at the descriptor's position (write).
ssize_t writeToDescriptor(int fd, const void* buffer, std::size_t count);
// A new descriptor of the same open file, not inherited by programs the process starts.
int duplicateDescriptor(int fd);
// Which file the descriptor holds: its device and inode, or on Windows its volume serial number and
// whole 64-bit file index; false when the system cannot say.
bool fileIdentityOf(int fd, std::uint64_t& device, std::uint64_t& index);
// The file opened for reading by name, not inherited.
int openForReading(const std::filesystem::path& path);
int closeDescriptor(int fd);
// The descriptor that a name of the form "/proc/self/fd/N" or "/dev/fd/N" gives this process,
// when it is open for reading; -1 for any other name (every name, where the system has no such
// names).
int descriptorNamed(const std::filesystem::path& path);
// 0 when this user may write the file, else -1 with errno set (access(W_OK)).
int checkWritable(const std::filesystem::path& path);

}  // namespace kq

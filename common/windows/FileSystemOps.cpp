#include "common/FileSystemOps.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

#include "common/SystemFiles.h"
#include "common/windows/Win32Files.h"

namespace kq {

// The Windows room replaces files with MoveFileExW and makes temporary files by name (see
// common/windows/ReplacementFileSystem.cpp and TempFileSystem.cpp); of these steps only the ones on an open
// descriptor are used there, and the folder-relative ones report that they are not available.

namespace {

thread_local FileSystemOps* overridden = nullptr;

int unavailable() {
    errno = ENOSYS;
    return -1;
}

}  // namespace

int FileSystemOps::createUnnamed(int, int& fd) {
    fd = -1;
    errno = EOPNOTSUPP;
    return -1;
}

int FileSystemOps::createExclusive(int, const std::string&, int& fd) {
    fd = -1;
    return unavailable();
}

ssize_t FileSystemOps::write(int fd, const void* buffer, std::size_t count) {
    return writeToDescriptor(fd, buffer, count);
}

ssize_t FileSystemOps::writeAt(int fd, const void* buffer, std::size_t count, off_t offset) {
    HANDLE handle = win32::handleOf(fd);
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD done = 0;
    if (handle == nullptr ||
        !::WriteFile(handle, buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)), &done, &at)) {
        errno = handle == nullptr ? EBADF : win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(done);
}

// Copies go through memory here (ReplacementFile::copyFrom).
ssize_t FileSystemOps::copyRange(int, off_t*, int, std::size_t) { return unavailable(); }

int FileSystemOps::sync(int fd) {
    HANDLE handle = win32::handleOf(fd);
    if (handle != nullptr && ::FlushFileBuffers(handle)) return 0;
    errno = handle == nullptr ? EBADF : win32::errnoFromWin32(::GetLastError());
    return -1;
}

int FileSystemOps::changeOwner(int, uid_t, gid_t) { return unavailable(); }

int FileSystemOps::copyAttributes(int, int) { return unavailable(); }

int FileSystemOps::changeMode(int, mode_t) { return unavailable(); }

int FileSystemOps::close(int fd) { return ::_close(fd); }

int FileSystemOps::link(int, int, const std::string&) { return unavailable(); }

int FileSystemOps::rename(int, const std::string&, const std::string&) { return unavailable(); }

int FileSystemOps::unlink(int, const std::string&) { return unavailable(); }

FileSystemOps& FileSystemOps::system() {
    static FileSystemOps ops;
    return ops;
}

FileSystemOps& FileSystemOps::current() { return overridden ? *overridden : system(); }

ScopedFileSystemOps::ScopedFileSystemOps(FileSystemOps& ops) : previous_(overridden) { overridden = &ops; }

ScopedFileSystemOps::~ScopedFileSystemOps() { overridden = previous_; }

// No name reaches a descriptor's file on Windows: a library is given the file's own name.
std::string descriptorPath(int) { return {}; }

// The writer's lock of a named temporary file is a byte-range lock (LockFileEx): it goes with the
// writer's process, however that ends. One taken again through the same open file fails, which
// leaves the first in place.
bool lockTemporary(int fd) { return win32::lockWriterByte(fd); }

bool claimAbandoned(int fd) { return win32::lockWriterByte(fd); }

}  // namespace kq

#include "common/SystemFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq {

ssize_t readAtOffset(int fd, void* buffer, std::size_t count, uint64_t offset) {
    return static_cast<ssize_t>(win32::readAt(fd, offset, buffer, count));
}

// At most 1 GiB a call, as one WriteFile takes a 32-bit count.
ssize_t writeToDescriptor(int fd, const void* buffer, std::size_t count) {
    HANDLE handle = win32::handleOf(fd);
    DWORD written = 0;
    if (handle == nullptr ||
        !::WriteFile(handle, buffer, static_cast<DWORD>(std::min<std::size_t>(count, 1u << 30)), &written, nullptr)) {
        errno = handle == nullptr ? EBADF : win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return static_cast<ssize_t>(written);
}

int duplicateDescriptor(int fd) {
    HANDLE process = ::GetCurrentProcess();
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(process, win32::handleOf(fd), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        errno = win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return win32::descriptorOwning(copy, _O_RDONLY);
}

bool fileIdentityOf(int fd, std::uint64_t& device, std::uint64_t& index) {
    void* handle = win32::handleOf(fd);
    win32::FileIdentity identity;
    if (handle == nullptr || !win32::identityOf(handle, identity)) return false;
    device = identity.volume;
    index = identity.index;
    return true;
}

// Keeping nobody out, as a POSIX descriptor does: the files read by name are often ones this
// process holds open for writing (a temporary file, the new file of a rewrite).
int openForReading(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(win32::longPath(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return win32::descriptorOwning(handle, _O_RDONLY);
}

int closeDescriptor(int fd) { return ::_close(fd); }

int descriptorNamed(const std::filesystem::path&) { return -1; }

// Whether the file opens for writing, which is what its ACL and its read-only attribute allow;
// opened without taking anything from readers or writers, and closed at once.
int checkWritable(const std::filesystem::path& path) {
    HANDLE handle = ::CreateFileW(win32::longPath(path).c_str(), FILE_WRITE_DATA,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return 0;
    }
    DWORD error = ::GetLastError();
    // Held open by a reader that lets nobody write (this process's own, say): the permission
    // is then told by the read-only attribute alone.
    if (error == ERROR_SHARING_VIOLATION) {
        DWORD attributes = ::GetFileAttributesW(win32::longPath(path).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0) return 0;
        error = attributes == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_ACCESS_DENIED;
    }
    errno = win32::errnoFromWin32(error);
    return -1;
}

}  // namespace kq

/*
 * Puts Win32 files behind C runtime descriptors and errno values. A path is made absolute by
 * longPath and comes back from openFile as a descriptor that owns the handle; the functions that
 * take a descriptor then borrow that handle again through handleOf. Failures travel either in
 * errno or in a Failure, with Win32 codes translated by errnoFromWin32 on the way. The two kinds
 * of lock are tied together by kWriterByte, which ends the range of one and is the position of the
 * other.
 */
#include "common/windows/Win32Files.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <vector>
#include <windows.h>

namespace kq::win32 {

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The first call only measures. The length is passed explicitly, so no terminator is counted,
    // and with flags 0 malformed UTF-8 is replaced instead of failing the call.
    int length = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int length =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), text.data(), length, nullptr,
                          nullptr);
    return text;
}

std::wstring longPath(const std::filesystem::path& path) {
    const std::wstring& given = path.native();
    if (given.starts_with(LR"(\\?\)")) return given;
    // With no buffer the call returns the size including the terminator, with one it returns the
    // length without it: "C:\a\b" gives 7, then 6. A second result of 7 or more means the answer
    // grew in between, as when the current directory changes, and the name is then used as given.
    DWORD needed = ::GetFullPathNameW(given.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return given;
    std::wstring full(needed, L'\0');
    DWORD length = ::GetFullPathNameW(given.c_str(), needed, full.data(), nullptr);
    if (length == 0 || length >= needed) return given;
    full.resize(length);
    if (full.starts_with(LR"(\\.\)")) return full;  // a device namespace name stays as it is
    // Both leading backslashes go, since the prefix brings its own: "\\srv\share" becomes
    // "\\?\UNC\srv\share". The device test has to come first, because "\\.\" also starts with
    // "\\".
    if (full.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + full.substr(2);
    return LR"(\\?\)" + full;
}

int errnoFromWin32(unsigned long error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME: return ENOENT;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_ACCESS_DENIED:
        case ERROR_PRIVILEGE_NOT_HELD: return EACCES;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EAGAIN;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_WRITE_PROTECT: return EROFS;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        // The end of a file counts as no error, so a caller that passes this code on sets errno to
        // 0.
        case ERROR_HANDLE_EOF: return 0;
        default: return EIO;
    }
}

std::string win32Message(unsigned long error) {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system stores a pointer to its own buffer through the cast
    // argument, which LocalFree must release. IGNORE_INSERTS leaves placeholders such as %1 in the
    // text, as no arguments are supplied for them.
    DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) message = narrow(std::wstring_view(text, length));
    if (text != nullptr) ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    return message;
}

int descriptorOwning(void* handle, int flags) {
    // Binary mode keeps the runtime from translating line ends, and _O_NOINHERIT keeps child
    // processes from inheriting the descriptor.
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(handle), flags | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
        ::CloseHandle(handle);
        // Set after CloseHandle, so that nothing done while closing can replace the value the
        // caller reads.
        errno = EMFILE;
    }
    return fd;
}

// The handle is only borrowed: the descriptor still owns it, so callers must not close it.
void* handleOf(int fd) {
    intptr_t handle = ::_get_osfhandle(fd);
    // The CRT hands a HANDLE over as an integer, and a HANDLE is no pointer into memory, so there
    // is no provenance for the cast to lose.
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return handle == -1 ? nullptr : reinterpret_cast<void*>(handle);
}

int64_t readAt(int fd, uint64_t offset, void* buffer, std::size_t count) {
    HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        errno = EBADF;
        return -1;
    }
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // The OVERLAPPED carries the position of this read, in two 32-bit halves: 5 GiB is
        // 0x140000000, so Offset is 0x40000000 and OffsetHigh is 1.
        OVERLAPPED at{};
        uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        // ReadFile counts in 32 bits, so a larger request is read in pieces of at most 1 GiB.
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(count - done, 1u << 30));
        DWORD got = 0;
        if (!::ReadFile(handle, bytes + done, wanted, &got, &at)) {
            DWORD error = ::GetLastError();
            // A read that starts at or past the end fails with this code when a position is given;
            // it ends the loop like a read of zero bytes, and the result is the count so far,
            // possibly 0.
            if (error == ERROR_HANDLE_EOF) break;
            if (done > 0) break;
            errno = errnoFromWin32(error);
            return -1;
        }
        if (got == 0) break;
        done += got;
    }
    return static_cast<int64_t>(done);
}

namespace {

void setFailure(Failure& failure, DWORD error) {
    failure.error = errnoFromWin32(error);
    // Kept apart from the errno so that a caller can tell a conflict with another opener, which
    // may pass, from other failures.
    failure.sharing = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

}  // namespace

int openFile(const std::filesystem::path& path, bool write, unsigned share, bool create, Failure& failure) {
    DWORD shareMode = ((share & kShareRead) ? FILE_SHARE_READ : 0) | ((share & kShareWrite) ? FILE_SHARE_WRITE : 0) |
                      ((share & kShareDelete) ? FILE_SHARE_DELETE : 0);
    // OPEN_ALWAYS opens an existing file with its content intact and creates only a missing one;
    // nothing here truncates.
    HANDLE handle =
        ::CreateFileW(longPath(path).c_str(), write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, shareMode, nullptr,
                      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        setFailure(failure, ::GetLastError());
        return -1;
    }
    int fd = descriptorOwning(handle, write ? _O_RDWR : _O_RDONLY);
    // descriptorOwning has already closed the handle, so only its errno is left to pass on.
    if (fd < 0) failure.error = errno;
    return fd;
}

bool factsOf(int fd, FileFacts& facts, Failure& failure) {
    HANDLE handle = handleOf(fd);
    if (handle == nullptr) {
        failure.error = EBADF;
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        setFailure(failure, ::GetLastError());
        return false;
    }
    facts.disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The high half is widened before the shift, which would otherwise be done in 32 bits.
    facts.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return true;
}

namespace {

// What a whole-file lock covers: every byte a file can hold, and below the writer's byte.
constexpr uint64_t kWriterByte = uint64_t{1} << 62;
// The lock calls take a length in two halves: 2^62 gives 0 low and 0x40000000 high. Counted from
// offset 0 this covers bytes 0 to 2^62 - 1, so the writer's byte at 2^62 lies just outside and the
// two locks never collide.
constexpr DWORD kWholeLow = static_cast<DWORD>(kWriterByte & 0xFFFFFFFFu);
constexpr DWORD kWholeHigh = static_cast<DWORD>(kWriterByte >> 32);

}  // namespace

bool lockWhole(int fd, bool exclusive, Failure& failure) {
    HANDLE handle = handleOf(fd);
    OVERLAPPED whole{};
    DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
    if (handle != nullptr && ::LockFileEx(handle, flags, 0, kWholeLow, kWholeHigh, &whole)) return true;
    if (handle == nullptr) {
        failure.error = EBADF;
    } else {
        setFailure(failure, ::GetLastError());
    }
    return false;
}

void unlockWhole(int fd) {
    HANDLE handle = handleOf(fd);
    OVERLAPPED whole{};
    // The range must be exactly the one lockWhole took, because Windows does not release part of a
    // locked range.
    if (handle != nullptr) ::UnlockFileEx(handle, 0, kWholeLow, kWholeHigh, &whole);
}

bool isLink(void* handle, bool& link) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) return false;
    link = false;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
    // Other reparse points, such as deduplicated files, keep their own content under their own
    // name and so are not links.
    link = IsReparseTagNameSurrogate(tag.ReparseTag);
    return true;
}

bool lockWriterByte(int fd) {
    HANDLE handle = handleOf(fd);
    OVERLAPPED at{};
    // Here kWriterByte is the start of the range, not its length; the length is the single byte
    // passed below. Windows allows locking past the end of a file, and the file does not grow.
    at.Offset = static_cast<DWORD>(kWriterByte & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(kWriterByte >> 32);
    return handle != nullptr &&
           ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

}  // namespace kq::win32

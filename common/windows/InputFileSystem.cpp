#include "common/InputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/PathText.h"
#include "common/TrustedPath.h"
#include "common/WalkRoot.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq {

namespace {

constexpr const char* kChanged = "the file changed while it was opened";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// What the handle's file is, from the file system's own answer.
struct Held {
    BY_HANDLE_FILE_INFORMATION info{};
    DWORD type = FILE_TYPE_UNKNOWN;
};

const char* refusalOf(const Held& held, InputFile::Links links) {
    if (held.type != FILE_TYPE_DISK) return "not a regular file";
    if ((held.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a folder, not a file";
    if (links == InputFile::Links::kRefuse && (held.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "a symbolic link, not a file";
    }
    return nullptr;
}

// The status the POSIX callers read: a regular file, its size and times, and its identity (the
// volume serial number and the whole file index, win32::storeIdentity).
void fill(const Held& held, struct stat& status) {
    status = {};
    status.st_mode = S_IFREG | S_IREAD;
    if ((held.info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) status.st_mode |= S_IWRITE;
    status.st_size = static_cast<decltype(status.st_size)>((static_cast<uint64_t>(held.info.nFileSizeHigh) << 32) |
                                                           held.info.nFileSizeLow);
    if (status.st_size < 0) status.st_size = 0;
    win32::storeIdentity(
        win32::FileIdentity{held.info.dwVolumeSerialNumber,
                            (static_cast<uint64_t>(held.info.nFileIndexHigh) << 32) | held.info.nFileIndexLow},
        status);
    status.st_nlink = static_cast<decltype(status.st_nlink)>(held.info.nNumberOfLinks);
    // FILETIME counts 100 ns from 1601; time_t seconds from 1970.
    ULARGE_INTEGER written;
    written.LowPart = held.info.ftLastWriteTime.dwLowDateTime;
    written.HighPart = held.info.ftLastWriteTime.dwHighDateTime;
    constexpr uint64_t kEpochDifference = 116444736000000000ull;
    if (written.QuadPart >= kEpochDifference) {
        status.st_mtime = static_cast<time_t>((written.QuadPart - kEpochDifference) / 10000000ull);
    }
}

bool look(HANDLE handle, Held& held) {
    held.type = ::GetFileType(handle);
    return ::GetFileInformationByHandle(handle, &held.info) != 0;
}

bool sameFile(const struct stat& a, const struct stat& b) { return win32::identityOf(a) == win32::identityOf(b); }

}  // namespace

bool isKernelFile(int) { return false; }

// One open of the name that stands in nobody's way, as a descriptor on POSIX does not: others
// may go on reading, writing, renaming or deleting it (a reader that must keep writers out takes
// a lock, as the compound-file reader does), and the process's own rewrite may read back what it
// wrote. A reparse point is opened itself where links are refused, and then refused; a folder is
// opened (backup semantics) only to be told apart and refused.
// Below a walk's root the name is opened from the root's handle, one component at a time, with
// no link followed (WalkRoot). A resolved path's file is opened by its resolved name, whose
// folders the resolution holds, and refused if a link has been put in its place since.
InputFile::Failure InputFile::open(Links links, const struct stat* seen, Origin origin) {
    if (seen != nullptr && (seen->st_mode & S_IFMT) != S_IFREG) return Failure{0, "not a regular file"};
    if (origin.resolved != nullptr && origin.resolved->status().st_mode == 0) return Failure{ENOENT};
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (origin.root != nullptr) {
        int below = origin.root->openBelow(pathText(path_), _O_RDONLY);
        if (below < 0) return Failure{errno};
        // The descriptor gives its handle up to this object.
        if (!::DuplicateHandle(::GetCurrentProcess(), win32::handleOf(below), ::GetCurrentProcess(), &handle, 0, FALSE,
                               DUPLICATE_SAME_ACCESS)) {
            handle = INVALID_HANDLE_VALUE;
        }
        ::_close(below);
        if (handle == INVALID_HANDLE_VALUE) return Failure{win32::errnoFromWin32(::GetLastError())};
    } else {
        DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
        if (links == Links::kRefuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        std::wstring name = win32::longPath(origin.resolved != nullptr ? origin.resolved->resolved() : path_);
        handle = ::CreateFileW(name.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return Failure{win32::errnoFromWin32(::GetLastError())};
    }
    Held held;
    Failure failure;
    if (!look(handle, held)) {
        failure.error = win32::errnoFromWin32(::GetLastError());
    } else if (const char* why = refusalOf(held, links)) {
        failure.refusal = why;
    }
    if (failure) {
        ::CloseHandle(handle);
        return failure;
    }
    fill(held, status_);
    size_ = (static_cast<uint64_t>(held.info.nFileSizeHigh) << 32) | held.info.nFileSizeLow;
    if (seen != nullptr && !sameFile(*seen, status_)) {
        ::CloseHandle(handle);
        return Failure{0, kChanged};
    }
    fd_ = win32::descriptorOwning(handle, _O_RDONLY);
    if (fd_ < 0) return Failure{errno};
    return failure;
}

InputFile::Failure InputFile::check() {
    Failure failure;
    HANDLE handle = static_cast<HANDLE>(win32::handleOf(fd_));
    Held held;
    if (handle == nullptr) {
        failure.error = EBADF;
    } else if (!look(handle, held)) {
        failure.error = win32::errnoFromWin32(::GetLastError());
    } else if (const char* why = refusalOf(held, Links::kFollow)) {
        failure.refusal = why;
    }
    if (failure) {
        ::_close(fd_);
        fd_ = -1;
        return failure;
    }
    fill(held, status_);
    size_ = (static_cast<uint64_t>(held.info.nFileSizeHigh) << 32) | held.info.nFileSizeLow;
    return failure;
}

std::string InputFile::descriptorPath() const { return win32::narrow(win32::longPath(path_)); }

std::filesystem::path InputFile::nameForLibraries() const { return std::filesystem::path(win32::longPath(path_)); }

}  // namespace kq

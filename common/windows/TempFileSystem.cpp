#include "common/detail/TempFileSystem.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "common/FileSystemOps.h"
#include "common/windows/Win32Files.h"

#include <windows.h>

namespace kq::tempfile {

namespace {

// A name of the "kqv" + unique part + ".tmp" form; unique within the process by a counter and
// across processes by the process id, tried again when another file holds it.
std::wstring candidateName(unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    return L"kqv" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
           std::to_wstring(attempt) + L".tmp";
}

}  // namespace

// Windows has no file without a name that others can open by name, so every temporary file is
// named, read and written by whoever opens it (the libraries open it again by name), deleted by
// its owner, and locked by it as a POSIX one is.
int createUnnamed(const std::filesystem::path&, int& error) {
    error = 0;
    return -1;
}

// The "kqv*.tmp" files that no live run holds locked (its writer's byte, which goes with the
// process however it ends), each deleted through the handle that claimed it. Once per process:
// it lists the whole folder.
void removeAbandoned(const std::filesystem::path& directory) {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    WIN32_FIND_DATAW entry{};
    HANDLE listing = ::FindFirstFileExW(win32::longPath(directory / L"kqv*.tmp").c_str(), FindExInfoBasic, &entry,
                                        FindExSearchNameMatch, nullptr, 0);
    if (listing == INVALID_HANDLE_VALUE) return;
    do {
        if ((entry.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        HANDLE left =
            ::CreateFileW(win32::longPath(directory / entry.cFileName).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (left == INVALID_HANDLE_VALUE) continue;
        int fd = win32::descriptorOwning(left, _O_RDWR);
        if (fd < 0) continue;
        bool link = true;
        if (win32::isLink(left, link) && !link && claimAbandoned(fd)) {
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            ::SetFileInformationByHandle(left, FileDispositionInfo, &gone, sizeof gone);
        }
        ::_close(fd);
    } while (::FindNextFileW(listing, &entry));
    ::FindClose(listing);
}

Attempt createNamed(const std::filesystem::path& directory, unsigned attempt, int& fd, std::filesystem::path& name,
                    int& error) {
    std::filesystem::path candidate = directory / candidateName(attempt);
    HANDLE handle = ::CreateFileW(win32::longPath(candidate).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD failure = ::GetLastError();
        if (failure == ERROR_FILE_EXISTS || failure == ERROR_ALREADY_EXISTS) return Attempt::kTaken;
        error = win32::errnoFromWin32(failure);
        return Attempt::kFailed;
    }
    int made = win32::descriptorOwning(handle, _O_RDWR);
    if (made < 0) {
        ::DeleteFileW(win32::longPath(candidate).c_str());
        error = EMFILE;
        return Attempt::kFailed;
    }
    // The writer's lock, which a sweep of another run may have taken first: the name is then its.
    if (!lockTemporary(made)) {
        ::_close(made);
        return Attempt::kTaken;
    }
    fd = made;
    name = std::move(candidate);
    return Attempt::kMade;
}

void remove(int fd, const std::filesystem::path& name, bool named) noexcept {
    if (fd >= 0) ::_close(fd);
    if (named) ::DeleteFileW(win32::longPath(name).c_str());
}

std::filesystem::path createFolder(const std::filesystem::path& directory) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            directory / (L"kqv" + std::to_wstring(::GetCurrentProcessId()) + L"-d" + std::to_wstring(attempt));
        if (::CreateDirectoryW(win32::longPath(candidate).c_str(), nullptr)) return candidate;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return {};
}

}  // namespace kq::tempfile

#include "tools/kqtagscan/ScanPlatform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq::scan {

struct StopsKeptFromNewThreads::Mask {};

// Console events come on a thread the system starts for them, never on the program's own.
StopsKeptFromNewThreads::StopsKeptFromNewThreads() = default;
StopsKeptFromNewThreads::~StopsKeptFromNewThreads() = default;

// Standard error a console that takes the line's control sequences, and standard output not a
// console (which would be the same screen).
bool progressLineFits() {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (err == nullptr || err == INVALID_HANDLE_VALUE || !::GetConsoleMode(err, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0 &&
        !::SetConsoleMode(err, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    DWORD outMode = 0;
    return out == nullptr || out == INVALID_HANDLE_VALUE || !::GetConsoleMode(out, &outMode);
}

// One handle, opened only to look: below the root, or by the name, the reparse point itself unless
// links are followed. The stamp's times are kept in FILETIME's 100 ns steps (as nanoseconds from
// 1601 they would not fit), and the change time is the one a writer cannot set back
// (FILE_BASIC_INFO).
int lookAtFile(const WalkRoot* root, const std::string& path, bool followLinks, struct stat& info, FileStamp* stamp) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int fd = -1;
    if (root != nullptr) {
        fd = root->openBelow(path, win32::kOpenToLook);
        if (fd < 0) return -1;
        handle = win32::handleOf(fd);
    } else {
        DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
        handle = ::CreateFileW(win32::longPath(pathFromText(path)).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                               nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            errno = win32::errnoFromWin32(::GetLastError());
            return -1;
        }
    }
    win32::FileNode node;
    FILE_BASIC_INFO times{};
    unsigned long error = 0;
    bool known = win32::fileNodeOf(handle, node, &error);
    if (known && stamp != nullptr && !::GetFileInformationByHandleEx(handle, FileBasicInfo, &times, sizeof times)) {
        known = false;
        error = ::GetLastError();
    }
    if (fd >= 0) ::_close(fd);
    else ::CloseHandle(handle);
    if (!known) {
        errno = win32::errnoFromWin32(error);
        return -1;
    }
    win32::fillStatus(node, info);
    if (stamp != nullptr) {
        *stamp =
            FileStamp{static_cast<std::int64_t>(node.volume), static_cast<std::int64_t>(node.index),
                      static_cast<std::int64_t>(node.size), times.LastWriteTime.QuadPart, times.ChangeTime.QuadPart};
    }
    return 0;
}

int openList(const std::string& path) {
    win32::Failure failure;
    int fd = win32::openFile(pathFromText(path), false, win32::kShareRead | win32::kShareWrite, false, failure);
    if (fd < 0) errno = failure.error;
    return fd;
}

void closeList(int fd) { ::_close(fd); }

// Ctrl-Break is the console's second stop key; a closed console, a log-off or a shut-down come as
// SIGTERM.
std::string_view signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGBREAK: return "SIGBREAK";
        default: return "a signal";
    }
}

}  // namespace kq::scan

#include "tools/kqtagscan/ListInput.h"

#include <cerrno>
#include <windows.h>

#include "common/StopSignals.h"
#include "common/windows/Win32Files.h"

namespace kq::scan {

namespace {

// How often a wait for more of a list looks whether a stop was asked for: a console event comes
// on a thread of its own and cannot interrupt a read that waits.
constexpr DWORD kStopCheckMs = 50;

// Waits until the handle has something to read (or its end); false on a stop, with *error set on
// a failure.
bool waitForInput(HANDLE handle, int* error) {
    DWORD type = ::GetFileType(handle);
    while (stop::requested() == 0) {
        if (type == FILE_TYPE_PIPE) {
            DWORD available = 0;
            if (!::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr)) {
                DWORD failure = ::GetLastError();
                // The writer closed it: the read that follows says the end. A pipe that cannot be
                // looked into (wine's over a POSIX pipe) is read as it comes, and a stop during
                // that wait ends the scan once the writer writes or closes.
                if (failure == ERROR_BROKEN_PIPE || failure == ERROR_NOT_SUPPORTED ||
                    failure == ERROR_INVALID_FUNCTION) {
                    return true;
                }
                *error = win32::errnoFromWin32(failure);
                return false;
            }
            if (available > 0) return true;
            ::Sleep(kStopCheckMs);
        } else if (type == FILE_TYPE_CHAR) {
            if (::WaitForSingleObject(handle, kStopCheckMs) == WAIT_OBJECT_0) return true;
        } else {
            return true;  // a file on disk never keeps a read waiting
        }
    }
    return false;
}

}  // namespace

bool ListInput::fill() {
    HANDLE handle = static_cast<HANDLE>(win32::handleOf(fd_));
    if (handle == nullptr) {
        error_ = EBADF;
        return false;
    }
    if (!waitForInput(handle, &error_)) return false;
    char chunk[64 * 1024];
    DWORD got = 0;
    if (!::ReadFile(handle, chunk, sizeof chunk, &got, nullptr)) {
        DWORD failure = ::GetLastError();
        if (failure != ERROR_BROKEN_PIPE && failure != ERROR_HANDLE_EOF) {
            error_ = win32::errnoFromWin32(failure);
            return false;
        }
        got = 0;
    }
    if (got == 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, got);
    return true;
}

}  // namespace kq::scan

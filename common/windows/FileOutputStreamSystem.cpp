#include "common/FileOutputStream.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/windows/Win32Files.h"

namespace kq {

// Others may read the file while it is written, as on POSIX; an existing file is emptied, or
// appended to.
int FileOutputStream::openFile(const std::filesystem::path& path, bool append) {
    std::wstring name = win32::longPath(path);
    HANDLE handle = ::CreateFileW(name.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return win32::descriptorOwning(handle, append ? (_O_WRONLY | _O_APPEND) : _O_WRONLY);
}

}  // namespace kq

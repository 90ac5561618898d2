#include "tools/kqtagreport/PartFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <system_error>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/Win32Files.h"

namespace kq::audit {

OpenParts::~OpenParts() {
    for (int fd : owned_) ::_close(fd);
}

int OpenParts::open(const std::string& name) {
    int fd = 0;
    if (name == "-") {
        // The parts' counted bytes are bytes: no line-end translation.
        ::_setmode(0, _O_BINARY);
    } else {
        std::filesystem::path path = pathFromText(name);
        win32::Failure failure;
        // Others may go on reading, writing and renaming a part while it is joined, as on POSIX.
        fd = win32::openFile(path, false, win32::kShareRead | win32::kShareWrite | win32::kShareDelete, false, failure);
        if (fd < 0) {
            // A folder cannot be opened as a file at all; say what it is rather than that access was denied.
            DWORD attributes = ::GetFileAttributesW(win32::longPath(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                throw std::system_error(EISDIR, std::generic_category());
            }
            throw std::system_error(failure.error, std::generic_category());
        }
        owned_.push_back(fd);
    }
    all_.push_back(fd);
    return fd;
}

}  // namespace kq::audit

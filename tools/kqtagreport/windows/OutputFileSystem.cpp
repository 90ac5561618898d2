#include "tools/kqtagreport/OutputFileSystem.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <system_error>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq::audit {

namespace {

// A file that another program holds open is the cause to name, not a resource "temporarily
// unavailable" as its errno would say; the system's own text follows.
class HeldElsewhere : public std::error_category {
public:
    const char* name() const noexcept override { return "held elsewhere"; }
    std::string message(int code) const override {
        return "open in another program, which does not let it be replaced (" +
               win32::win32Message(static_cast<DWORD>(code)) + ")";
    }
};

// Windows says "path not found" both for a missing folder on the way and for a file in its
// place; the first is what it nearly always is, and what POSIX says of it.
[[noreturn]] void fail(DWORD error) {
    static const HeldElsewhere heldElsewhere;
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
        throw std::system_error(static_cast<int>(error), heldElsewhere);
    }
    int code = error == ERROR_PATH_NOT_FOUND ? ENOENT : win32::errnoFromWin32(error);
    throw std::system_error(code, std::generic_category());
}

// The name is looked at without following it: a folder is refused as on POSIX, and so is a
// reparse point (a symbolic link or a junction), which the rename would replace rather than
// write where it leads; the Windows program has no rule yet for whose links it follows.
void refuseWhatIsNoFile(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA about{};
    if (!::GetFileAttributesExW(win32::longPath(pathFromText(path)).c_str(), GetFileExInfoStandard, &about)) return;
    if ((about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        throw OutputRefused("a symbolic link or junction, which the output does not follow: name the file it leads to");
    }
    if ((about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw OutputRefused("a folder: the output is written to a regular file, a FIFO or a character device");
    }
}

}  // namespace

namespace outputfile {

// The output's folder as the name spells it (with its last separator) and the name in it.
struct Place {
    std::string directory;
    std::string name;
    std::wstring pathOf(const std::string& inFolder) const {
        return win32::longPath(pathFromText(directory + inFolder));
    }
};

void PlaceDeleter::operator()(Place* place) const noexcept { delete place; }

std::unique_ptr<Place, PlaceDeleter> lookAt(const std::string& path) {
    refuseWhatIsNoFile(path);
    std::unique_ptr<Place, PlaceDeleter> place(new Place);
    std::size_t slash = path.find_last_of("/\\");
    place->directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    place->name = slash == std::string::npos ? path : path.substr(slash + 1);
    return place;
}

// A FIFO or a device is never the output here: what is not a folder or a link is replaced.
bool writtenInPlace(const Place&) { return false; }

std::string nameOf(const Place& place) { return place.name; }

int openInPlace(const Place&) { throw std::system_error(ENOSYS, std::generic_category()); }

// Hidden and temporary while it is ours alone, and shared with nobody.
int createBeside(const Place& place, const std::string& name) {
    std::wstring created = place.pathOf(name);
    HANDLE handle = ::CreateFileW(created.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_EXISTS) return -1;
        fail(error);
    }
    int fd = win32::descriptorOwning(handle, _O_WRONLY);
    if (fd < 0) {
        ::DeleteFileW(created.c_str());
        fail(ERROR_TOO_MANY_OPEN_FILES);
    }
    return fd;
}

void removeBeside(const Place& place, const std::string& name) noexcept { ::DeleteFileW(place.pathOf(name).c_str()); }

bool writeSome(int fd, const char* data, std::size_t size, bool standardOutput, std::size_t& written) {
    HANDLE handle = static_cast<HANDLE>(win32::handleOf(fd));
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD wrote = 0;
    if (handle == nullptr || !::WriteFile(handle, data, wanted, &wrote, nullptr)) {
        DWORD error = handle == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError();
        // The reader of a pipe went away: the run ends quietly, as on POSIX.
        if (standardOutput && (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)) return false;
        fail(error);
    }
    written = wrote;
    return true;
}

void finish(const Place& place, int fd, const std::string& temporary) {
    auto* handle = static_cast<HANDLE>(win32::handleOf(fd));
    // Made hidden and temporary while it was ours alone; the output under its name is neither.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) || !::FlushFileBuffers(handle)) {
        DWORD error = ::GetLastError();
        ::_close(fd);
        fail(error);
    }
    ::_close(fd);
    std::wstring output = place.pathOf(place.name);
    if (!::MoveFileExW(place.pathOf(temporary).c_str(), output.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = ::GetLastError();
        // A replacement refused as access denied is most often another program's open of the
        // old file that does not let it be deleted; an open for deletion alone tells which.
        if (error == ERROR_ACCESS_DENIED) {
            HANDLE old = ::CreateFileW(output.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (old == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
                error = ERROR_SHARING_VIOLATION;
            }
            if (old != INVALID_HANDLE_VALUE) ::CloseHandle(old);
        }
        fail(error);
    }
}

}  // namespace outputfile

std::optional<std::size_t> inputNamedBy(const std::string& path, const std::vector<int>& inputs) {
    if (path.empty() || path == "-") return std::nullopt;
    // Opened for no access at all, so that neither another opener's sharing nor a folder stops
    // the look; the output replaces the name by rename, so a swap after this cannot reach an input.
    HANDLE target = ::CreateFileW(win32::longPath(pathFromText(path)).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return std::nullopt;
    win32::FileIdentity named;
    bool known = win32::identityOf(target, named);
    ::CloseHandle(target);
    if (!known) return std::nullopt;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        void* handle = win32::handleOf(inputs[i]);
        win32::FileIdentity input;
        if (handle != nullptr && win32::identityOf(handle, input) && input == named) return i;
    }
    return std::nullopt;
}

}  // namespace kq::audit

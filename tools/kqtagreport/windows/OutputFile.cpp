#include "tools/kqtagreport/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <system_error>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/Win32Files.h"

namespace kq::audit {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

std::string uniqueSuffix() {
    std::random_device random;
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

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

// The volume and file index of an open handle: the identity a name is compared by.
bool identityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && ::GetFileInformationByHandle(handle, &info);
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

// The temporary file is made beside the output (hidden, temporary, never an existing file), so
// that the rename that replaces the output stays on one volume.
OutputFile::OutputFile(const std::string& path) : path_(path == "-" ? "" : path) {
    buffer_.reserve(kBufferSize);
    if (path_.empty()) return;
    refuseWhatIsNoFile(path_);
    std::size_t slash = path_.find_last_of("/\\");
    std::string directory = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
        temporary_ = directory + "." + name + "." + uniqueSuffix() + ".tmp";
        HANDLE handle = ::CreateFileW(win32::longPath(pathFromText(temporary_)).c_str(), GENERIC_WRITE, 0, nullptr,
                                      CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            fd_ = win32::descriptorOwning(handle, _O_WRONLY);
            if (fd_ >= 0) return;
            error = ERROR_TOO_MANY_OPEN_FILES;
            ::DeleteFileW(win32::longPath(pathFromText(temporary_)).c_str());
            break;
        }
        error = ::GetLastError();
    }
    temporary_.clear();
    fd_ = -1;
    fail(error);
}

OutputFile::~OutputFile() {
    if (path_.empty()) return;
    if (fd_ >= 0) ::_close(fd_);
    if (!committed_ && !temporary_.empty()) ::DeleteFileW(win32::longPath(pathFromText(temporary_)).c_str());
}

void OutputFile::flushBuffer() {
    HANDLE handle = static_cast<HANDLE>(win32::handleOf(fd_));
    std::size_t done = 0;
    while (done < buffer_.size() && !pipeClosed_) {
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
        DWORD wrote = 0;
        if (handle == nullptr || !::WriteFile(handle, buffer_.data() + done, wanted, &wrote, nullptr)) {
            DWORD error = handle == nullptr ? ERROR_INVALID_HANDLE : ::GetLastError();
            // The reader of a pipe went away: the run ends quietly, as on POSIX.
            if (path_.empty() && (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA)) {
                pipeClosed_ = true;
                break;
            }
            fail(error);
        }
        done += wrote;
    }
    buffer_.clear();
}

void OutputFile::write(std::string_view text) {
    if (pipeClosed_) return;
    if (buffer_.size() + text.size() > kBufferSize) flushBuffer();
    if (text.size() > kBufferSize) {
        buffer_.assign(text);
        flushBuffer();
        return;
    }
    buffer_.append(text);
}

void OutputFile::commit() {
    flushBuffer();
    if (path_.empty()) {
        committed_ = true;
        return;
    }
    auto* handle = static_cast<HANDLE>(win32::handleOf(fd_));
    // Made hidden and temporary while it was ours alone; the output under its name is neither.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic)) fail(::GetLastError());
    if (!::FlushFileBuffers(handle)) fail(::GetLastError());
    ::_close(fd_);
    fd_ = -1;
    if (!::MoveFileExW(win32::longPath(pathFromText(temporary_)).c_str(), win32::longPath(pathFromText(path_)).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = ::GetLastError();
        // A replacement refused as access denied is most often another program's open of the
        // old file that does not let it be deleted; an open for deletion alone tells which.
        if (error == ERROR_ACCESS_DENIED) {
            HANDLE old = ::CreateFileW(win32::longPath(pathFromText(path_)).c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (old == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
                error = ERROR_SHARING_VIOLATION;
            }
            if (old != INVALID_HANDLE_VALUE) ::CloseHandle(old);
        }
        fail(error);
    }
    committed_ = true;
}

std::optional<std::size_t> inputNamedBy(const std::string& path, const std::vector<int>& inputs) {
    if (path.empty() || path == "-") return std::nullopt;
    // Opened for no access at all, so that neither another opener's sharing nor a folder stops
    // the look; the output replaces the name by rename, so a swap after this cannot reach an input.
    HANDLE target = ::CreateFileW(win32::longPath(pathFromText(path)).c_str(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (target == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION named{};
    bool known = identityOf(target, named);
    ::CloseHandle(target);
    if (!known) return std::nullopt;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        BY_HANDLE_FILE_INFORMATION input{};
        if (identityOf(static_cast<HANDLE>(win32::handleOf(inputs[i])), input) &&
            input.dwVolumeSerialNumber == named.dwVolumeSerialNumber && input.nFileIndexHigh == named.nFileIndexHigh &&
            input.nFileIndexLow == named.nFileIndexLow) {
            return i;
        }
    }
    return std::nullopt;
}

}  // namespace kq::audit

#include "common/TempFile.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <system_error>

#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/HResult.h"
#include "common/windows/Win32Files.h"

// After the project's headers: the system's error macros would rename the HRESULT constants.
#include <windows.h>

namespace kq {

namespace {

// The innermost ScopedTempFolder of this thread, or null.
thread_local const ScopedTempFolder* threadFolder = nullptr;

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

// The system's temporary folder (TMP, TEMP, then the user's own), or the thread's folder.
std::filesystem::path temporaryDirectory() {
    const ScopedTempFolder* scope = threadFolder;
    if (scope && !scope->path().empty()) return scope->path();
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) throwCreationFailure(ec.value());
    return directory;
}

// A name of the "kqv" + unique part + ".tmp" form; unique within the process by a counter and
// across processes by the process id, tried again when another file holds it.
std::wstring candidateName(unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    return L"kqv" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1)) + L"-" +
           std::to_wstring(attempt) + L".tmp";
}

}  // namespace

TempFile::TempFile(bool create) {
    if (!create) return;
    const ScopedTempFolder* scope = threadFolder;
    if (scope && scope->holding_ == ScopedTempFolder::Holding::kSmallInMemory) {
        held_.emplace();
        return;
    }
    writeOut();
}

TempFile::~TempFile() {
    if (fd_ >= 0) ::_close(fd_);
    if (named_) ::DeleteFileW(win32::longPath(path_).c_str());
}

std::filesystem::path TempFile::path() const {
    if (held_) writeOut();
    return path_;
}

// Windows has no file without a name that others can open by name, so every temporary file is
// named, read and written by whoever opens it (the libraries open it again by name), and
// deleted by its owner.
void TempFile::writeOut() const {
    std::filesystem::path directory = temporaryDirectory();
    auto deferral = std::make_unique<stop::Deferral>();
    HANDLE handle = INVALID_HANDLE_VALUE;
    std::filesystem::path created;
    for (unsigned attempt = 0; handle == INVALID_HANDLE_VALUE; ++attempt) {
        created = directory / candidateName(attempt);
        handle = ::CreateFileW(win32::longPath(created).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            DWORD error = ::GetLastError();
            if ((error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) || attempt >= 100) {
                throwCreationFailure(win32::errnoFromWin32(error));
            }
        }
    }
    int fd = win32::descriptorOwning(handle, _O_RDWR);
    if (fd < 0) {
        ::DeleteFileW(win32::longPath(created).c_str());
        throwCreationFailure(EMFILE);
    }
    if (held_) {
        try {
            FileOutputStream output(created, false);
            output.write(held_->data(), held_->size());
            output.flush();
        } catch (...) {
            ::_close(fd);
            ::DeleteFileW(win32::longPath(created).c_str());
            rethrowAsTempFileFailure();
        }
    }
    path_ = std::move(created);
    fd_ = fd;
    named_ = true;
    deferral_ = std::move(deferral);
    held_.reset();
}

void rethrowAsTempFileFailure() {
    try {
        throw;
    } catch (const TempFileCreationException&) {
        throw;
    } catch (const IOException& failure) {
        int error = failure.detail() ? failure.detail()->systemErrno() : 0;
        throwCreationFailure(error != 0 ? error : EIO);
    }
}

// Every temporary file has a name here, so the folder is always made, as on a POSIX file system
// without nameless files.
ScopedTempFolder::ScopedTempFolder(Holding holding) : previous_(threadFolder), holding_(holding) {
    threadFolder = this;
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    deferral_.emplace();
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path candidate =
            directory / (L"kqv" + std::to_wstring(::GetCurrentProcessId()) + L"-d" + std::to_wstring(attempt));
        if (::CreateDirectoryW(win32::longPath(candidate).c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    deferral_.reset();
}

ScopedTempFolder::~ScopedTempFolder() {
    threadFolder = previous_;
    if (path_.empty()) return;
    // Every TempFile of the thread is gone by now unless one outlived this object; its file
    // goes with the folder rather than stay behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kq

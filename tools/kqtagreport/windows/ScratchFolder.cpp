/*
 * Keeps a folder of its own for files on their way to the output: the constructor creates it,
 * copyTo streams one of its files into an OutputFile, and the destructor deletes the files and
 * then the folder. The three share path_, which is set only once the folder exists. System
 * failures in the constructor and copyTo are thrown as std::system_error, while the destructor
 * ignores them.
 */
#include "tools/kqtagreport/ScratchFolder.h"

#include <cstdio>
#include <random>
#include <system_error>
#include <vector>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/Win32Files.h"

namespace kq::audit {

namespace {

[[noreturn]] void fail(DWORD error) { throw std::system_error(win32::errnoFromWin32(error), std::generic_category()); }

std::wstring inFolder(const std::string& folder, const std::wstring& name) {
    return win32::longPath(pathFromText(folder)) + L"\\" + name;
}

}  // namespace

// In the user's own temporary folder (GetTempPathW: TMP, TEMP, else the profile's), whose
// access list keeps other users out, under a name nobody had (CreateDirectoryW fails on one that
// exists).
ScratchFolder::ScratchFolder() {
    std::vector<wchar_t> base(MAX_PATH + 2);
    DWORD length = ::GetTempPathW(static_cast<DWORD>(base.size()), base.data());
    // Zero means failure; a length at or above the buffer's size means the path did not fit and
    // the buffer holds no usable path.
    if (length == 0 || length >= base.size()) fail(length == 0 ? ::GetLastError() : ERROR_BUFFER_OVERFLOW);
    std::string folder = win32::narrow(std::wstring_view(base.data(), length));
    std::random_device random;
    DWORD error = ERROR_ALREADY_EXISTS;
    // Only a name already taken is tried again, up to 100 times; another error ends the loop at
    // once.
    for (int attempt = 0; attempt < 100 && error == ERROR_ALREADY_EXISTS; ++attempt) {
        char name[24];
        std::snprintf(name, sizeof name, "kqv%08x%04x", random(), random() & 0xFFFFu);
        std::string candidate = folder + name;
        if (::CreateDirectoryW(win32::longPath(pathFromText(candidate)).c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        error = ::GetLastError();
    }
    fail(error);
}

ScratchFolder::~ScratchFolder() {
    // Whatever the library left; nothing in the folder is anyone else's.
    WIN32_FIND_DATAW found{};
    HANDLE listing = ::FindFirstFileW(inFolder(path_, L"*").c_str(), &found);
    if (listing != INVALID_HANDLE_VALUE) {
        // Names are gathered first and deleted after the listing is closed, so the folder does not
        // change while it is being listed.
        std::vector<std::wstring> names;
        do {
            std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(std::move(name));
        } while (::FindNextFileW(listing, &found));
        ::FindClose(listing);
        for (const std::wstring& name : names) ::DeleteFileW(inFolder(path_, name).c_str());
    }
    ::RemoveDirectoryW(win32::longPath(pathFromText(path_)).c_str());
}

void ScratchFolder::copyTo(const std::string& name, OutputFile& out) const {
    // Sharing for reading only makes this open fail while the file is still open for writing.
    HANDLE file = ::CreateFileW(inFolder(path_, win32::widen(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail(::GetLastError());
    std::vector<char> buffer(256 * 1024);
    // Kept until the handle is closed, because CloseHandle may change the last error.
    DWORD failed = ERROR_SUCCESS;
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            failed = ::GetLastError();
            break;
        }
        if (got == 0) break;
        // The handle has no owner object, so a write that throws must close it here.
        try {
            out.write(std::string_view(buffer.data(), got));
        } catch (...) {
            ::CloseHandle(file);
            throw;
        }
        if (out.pipeClosed()) break;
    }
    ::CloseHandle(file);
    if (failed != ERROR_SUCCESS) fail(failed);
}

}  // namespace kq::audit

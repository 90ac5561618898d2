#include "common/ReplacementFile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>

#include "common/windows/Win32Files.h"

// After the project's headers: the system's error macros would rename the HRESULT constants.
#include <windows.h>

namespace kq {

namespace {

// The errno of the failed call just made.
int lastError() { return win32::errnoFromWin32(::GetLastError()); }

// ".NAME.kqvN.tmp", NAME cut to kMaxNameBytesKept UTF-16 units.
std::wstring slotName(const std::wstring& name, int slot) {
    return L"." + name.substr(0, ReplacementFile::kMaxNameBytesKept / 2) + L".kqv" + std::to_wstring(slot) + L".tmp";
}

bool identityOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(handle, &info) != 0;
}

bool sameIdentity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// The final name of an open file: links and junctions resolved, as "\\?\C:\..." or "\\?\UNC\...".
std::filesystem::path finalName(HANDLE handle) {
    DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0) return {};
    std::wstring name(needed, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= needed) return {};
    name.resize(length);
    return std::filesystem::path(name);
}

}  // namespace

// The original is held open with others allowed to read only: nobody writes it, renames it or
// deletes it between the read and the replacement.
void ReplacementFile::bind(const std::filesystem::path& original, int readDescriptor) {
    HANDLE handle = ::CreateFileW(win32::longPath(original).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throwStep(lastError(), "opening", original);
    original_ = win32::descriptorOwning(handle, _O_RDONLY);
    if (original_ < 0) throwStep(errno, "opening", original);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!identityOf(handle, info)) throwStep(lastError(), "reading the file's status", original);
    target_ = finalName(handle);
    if (target_.empty()) throwStep(lastError(), "resolving path", original);
    name_ = win32::narrow(target_.filename().native());
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) refuse("not a regular file");
    originalStatus_ = {};
    originalStatus_.st_mode = S_IFREG | S_IREAD;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) originalStatus_.st_mode |= S_IWRITE;
    originalStatus_.st_size = static_cast<decltype(originalStatus_.st_size)>(
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    originalStatus_.st_nlink = static_cast<decltype(originalStatus_.st_nlink)>(info.nNumberOfLinks);
    originalStatus_.st_dev = static_cast<decltype(originalStatus_.st_dev)>(info.dwVolumeSerialNumber);
    originalStatus_.st_ino = static_cast<decltype(originalStatus_.st_ino)>(info.nFileIndexLow);
    // The file the caller read must be the one held.
    if (readDescriptor >= 0) {
        BY_HANDLE_FILE_INFORMATION read{};
        HANDLE readHandle = win32::handleOf(readDescriptor);
        if (readHandle == nullptr || !identityOf(readHandle, read) || !sameIdentity(read, info)) {
            refuse("the file changed during the write");
        }
    }
}

void ReplacementFile::refuseUnlessWritable() {
    if ((originalStatus_.st_mode & S_IWRITE) == 0) refuse("the file is not writable by this user");
}

// A slot that nobody holds open is what a run that stopped left behind: the new file is made
// without sharing deletion, so a live writer's file cannot be deleted under it.
void ReplacementFile::removeAbandoned() {
    std::filesystem::path folder = target_.parent_path();
    std::wstring name = target_.filename().native();
    for (int slot = 0; slot < kSlots; ++slot) ::DeleteFileW((folder / slotName(name, slot)).c_str());
}

void ReplacementFile::createTemporary() {
    std::filesystem::path folder = target_.parent_path();
    std::wstring name = target_.filename().native();
    named_.emplace();
    DWORD error = ERROR_FILE_EXISTS;
    for (int slot = 0; slot < kSlots; ++slot) {
        std::filesystem::path candidate = folder / slotName(name, slot);
        HANDLE handle =
            ::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            fd_ = win32::descriptorOwning(handle, _O_RDWR);
            if (fd_ < 0) throwStep(errno, "creating the new file", target_);
            temporary_ = candidate;
            temporaryName_ = win32::narrow(candidate.native());
            return;
        }
        error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    named_.reset();
    throwStep(win32::errnoFromWin32(error), "creating the new file", target_);
}

bool ReplacementFile::sameTarget(const ReplacementFile& other) const {
    return originalStatus_.st_dev == other.originalStatus_.st_dev &&
           originalStatus_.st_ino == other.originalStatus_.st_ino && target_ == other.target_;
}

void ReplacementFile::discard() noexcept {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (!temporary_.empty() && !committed_) ::DeleteFileW(temporary_.c_str());
    temporaryName_.clear();
    if (original_ >= 0) ::_close(original_);
    original_ = -1;
    named_.reset();
}

// Owner, security descriptor (ACLs), attributes and creation time stay the original's:
// ReplaceFileW gives them to the new content. The file is checked to be the one read just
// before, while it is still held.
void ReplacementFile::keepWhatTheOwnerSet() {}

void ReplacementFile::nameTemporary() {}

bool ReplacementFile::nameIsStillTheOriginal() const {
    HANDLE handle = ::CreateFileW(target_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION now{};
    BY_HANDLE_FILE_INFORMATION held{};
    bool same = identityOf(handle, now) && identityOf(win32::handleOf(original_), held) && sameIdentity(now, held);
    ::CloseHandle(handle);
    return same;
}

void ReplacementFile::replaceOriginal() {
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) throwStep(errno, "closing", target_);
    if (!nameIsStillTheOriginal()) refuse("the file changed during the write");
    // The replacement needs the original open by nobody who denies deletion: ours goes last.
    ::_close(original_);
    original_ = -1;
    if (!::ReplaceFileW(target_.c_str(), temporary_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                        nullptr)) {
        throwStep(lastError(), "renaming", target_);
    }
    committed_ = true;
    temporary_.clear();
}

}  // namespace kq

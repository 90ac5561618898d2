#include "common/ReplacementFile.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "common/InputFile.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

// After the project's headers: the system's error macros would rename the HRESULT constants.
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

namespace kq {

namespace {

// The errno of the failed call just made.
int lastError() { return win32::errnoFromWin32(::GetLastError()); }

constexpr const char* kChanged = "the file changed during the write";
constexpr const char* kOpenElsewhere = "the file is open in another program (a sharing violation)";
constexpr const char* kOpenSharingDeletion =
    "the file is open in another program (which lets it be deleted, not replaced)";
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// ".NAME.kqvN.tmp", NAME cut to kMaxNameBytesKept UTF-16 units.
std::wstring slotName(const std::wstring& name, int slot) {
    return L"." + name.substr(0, ReplacementFile::kMaxNameBytesKept / 2) + L".kqv" + std::to_wstring(slot) + L".tmp";
}

bool informationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(handle, &info) != 0;
}

// Whether two handles hold the same file.
bool sameFile(HANDLE a, HANDLE b) {
    win32::FileIdentity first;
    win32::FileIdentity second;
    return a != nullptr && b != nullptr && win32::identityOf(a, first) && win32::identityOf(b, second) &&
           first == second;
}

// The file itself at a name, never what a link put there leads to.
HANDLE openItself(const std::filesystem::path& path, DWORD access, DWORD share) {
    return ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (valid()) ::CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

bool deletePending(HANDLE handle) {
    FILE_STANDARD_INFO standard{};
    return ::GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
           standard.DeletePending;
}

// The attributes of a file that a new one can be given (a read-only original is refused before).
DWORD settableAttributes(DWORD attributes) {
    constexpr DWORD kSettable = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    DWORD kept = attributes & kSettable;
    return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
}

// What a step given by hand found: a refusal, or a failed call and its step.
struct HandKept {
    std::string refusal;
    int error = 0;
    std::string step;
};

bool keepsAcls(HANDLE handle) {
    DWORD flags = 0;
    return ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The DACL with its inheritance, then the owner and group where this process may set them.
HandKept keepSecurity(HANDLE from, HANDLE to, bool allowOwnerChange) {
    HandKept kept;
    if (!keepsAcls(from)) return kept;  // FAT and its kind keep none
    PSID owner = nullptr;
    PSID group = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD result = ::GetSecurityInfo(
        from, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &owner, &group, &dacl, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) return {{}, win32::errnoFromWin32(result), "reading the security descriptor"};
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    SECURITY_INFORMATION what =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                                        : UNPROTECTED_DACL_SECURITY_INFORMATION);
    result = ::SetSecurityInfo(to, SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
    if (result != ERROR_SUCCESS) {
        kept = {{}, win32::errnoFromWin32(result), "copying the security descriptor"};
    } else if (::SetSecurityInfo(to, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, owner,
                                 group, nullptr, nullptr) != ERROR_SUCCESS &&
               !allowOwnerChange) {
        // Only a process with the right to restore files may give a file away.
        kept.refusal = "cannot keep the owner (or group) of the file";
    }
    ::LocalFree(descriptor);
    return kept;
}

bool copyStream(const std::wstring& from, const std::wstring& to) {
    Handle source(::CreateFileW(from.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr));
    Handle target(::CreateFileW(to.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!source.valid() || !target.valid()) return false;
    std::vector<unsigned char> block(std::size_t{1} << 16);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(source.get(), block.data(), static_cast<DWORD>(block.size()), &got, nullptr)) return false;
        if (got == 0) return true;
        DWORD put = 0;
        if (!::WriteFile(target.get(), block.data(), got, &put, nullptr) || put != got) return false;
    }
}

// Every named stream of the original, into the new file (which has only its unnamed one).
HandKept keepStreams(const std::filesystem::path& original, const std::filesystem::path& made) {
    WIN32_FIND_STREAM_DATA stream{};
    HANDLE find = ::FindFirstStreamW(original.c_str(), FindStreamInfoStandard, &stream, 0);
    if (find == INVALID_HANDLE_VALUE) {
        DWORD error = ::GetLastError();
        // No named stream, or a file system that has none.
        if (error == ERROR_HANDLE_EOF || error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_CALL_NOT_IMPLEMENTED || error == ERROR_NOT_SUPPORTED) {
            return {};
        }
        return {{}, win32::errnoFromWin32(error), "listing the file's streams"};
    }
    HandKept kept;
    do {
        std::wstring name = stream.cStreamName;
        if (name == L"::$DATA") continue;
        if (!copyStream(original.native() + name, made.native() + name)) {
            kept = {{}, lastError(), "copying the file's streams"};
            break;
        }
    } while (::FindNextStreamW(find, &stream));
    ::FindClose(find);
    return kept;
}

// The attributes and the creation time, the security descriptor and the named streams.
HandKept keepByHand(const std::filesystem::path& original, const std::filesystem::path& made, bool allowOwnerChange) {
    Handle from(openItself(original, GENERIC_READ, kShareAll));
    Handle to(openItself(made, FILE_WRITE_ATTRIBUTES | WRITE_DAC | WRITE_OWNER | READ_CONTROL, kShareAll));
    if (!from.valid() || !to.valid()) return {{}, lastError(), "opening to copy what the owner set"};
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(from.get(), FileBasicInfo, &basic, sizeof basic)) {
        return {{}, lastError(), "reading the file's attributes"};
    }
    FILE_BASIC_INFO given{};
    given.CreationTime = basic.CreationTime;
    given.FileAttributes = settableAttributes(basic.FileAttributes);
    if (!::SetFileInformationByHandle(to.get(), FileBasicInfo, &given, sizeof given)) {
        return {{}, lastError(), "copying the file's attributes"};
    }
    HandKept kept = keepSecurity(from.get(), to.get(), allowOwnerChange);
    if (!kept.refusal.empty() || kept.error != 0) return kept;
    return keepStreams(original, made);
}

}  // namespace

// The way to the file stays held (every folder on it, so that none can be renamed), and the
// original is held open letting others read it and delete it (as the rename will) but not write
// it, from the read to the replacement. Before that, a probe asks for what the replacement
// needs: writing (the file's own permission, its read-only attribute) and deletion, which a
// program holding the file open without sharing deletion refuses.
void ReplacementFile::bind(const std::filesystem::path& original, int readDescriptor) {
    target_ = original;
    readDescriptor_ = readDescriptor;
    way_.emplace(original, options_.links);
    const TrustedPath& way = *way_;
    if (!way.refusal().empty()) refuse(way.refusal());
    if (!way.ok()) throwStep(way.error(), "resolving path", original);
    if (way.status().st_mode == 0) throwStep(ENOENT, "resolving path", original);
    target_ = way.resolved();
    name_ = way.name();
    if ((way.status().st_mode & S_IFMT) != S_IFREG) refuse("not a regular file");
    // A handle that does not share deletion: another program's, since every handle of this
    // process shares it.
    probe(DELETE, true);
    // A handle that does not share writing may be this process's own (an earlier pass of the same
    // write holds the original so): the read-only attribute then tells.
    probe(FILE_WRITE_DATA, false);
    HANDLE handle = openItself(target_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (handle == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_SHARING_VIOLATION) refuse(kOpenElsewhere);
        throwStep(lastError(), "opening", target_);
    }
    original_ = win32::descriptorOwning(handle, _O_RDONLY);
    if (original_ < 0) throwStep(errno, "opening", target_);
    BY_HANDLE_FILE_INFORMATION info{};
    bool link = false;
    if (!informationOf(handle, info) || !win32::isLink(handle, link)) throwStep(lastError(), "reading status", target_);
    if (link || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) refuse(kChanged);
    originalStatus_ = {};
    originalStatus_.st_mode = S_IFREG | S_IREAD;
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) originalStatus_.st_mode |= S_IWRITE;
    originalStatus_.st_size = static_cast<decltype(originalStatus_.st_size)>(
        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    originalStatus_.st_nlink = static_cast<decltype(originalStatus_.st_nlink)>(info.nNumberOfLinks);
    win32::storeIdentity(win32::FileIdentity{info.dwVolumeSerialNumber,
                                             (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
                         originalStatus_);
    // What was resolved, and what the caller read, must be the file held.
    if (win32::identityOf(originalStatus_) != win32::identityOf(way.status())) {
        refuse(kChanged);
    }
    if (readDescriptor >= 0 && !sameFile(win32::handleOf(readDescriptor), handle)) refuse(kChanged);
}

void ReplacementFile::probe(unsigned long access, bool sharingRefuses) const {
    Handle opened(openItself(target_, access, kShareAll));
    if (opened.valid()) return;
    DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION && !sharingRefuses) return;
    if (error == ERROR_SHARING_VIOLATION) refuse(kOpenElsewhere);
    if (error == ERROR_ACCESS_DENIED) refuse("the file is not writable by this user");
    throwStep(win32::errnoFromWin32(error), "checking write permission", target_);
}

void ReplacementFile::refuseUnlessWritable() {
    if ((originalStatus_.st_mode & S_IWRITE) == 0) refuse("the file is not writable by this user");
}

// A slot whose file nobody holds locked was left by a run that is gone: it is claimed by the
// same lock a live writer holds on its new file, and deleted through the handle that holds the
// claim, so that only the file proven abandoned goes.
void ReplacementFile::removeAbandoned() {
    std::filesystem::path folder = target_.parent_path();
    std::wstring name = target_.filename().native();
    for (int slot = 0; slot < kSlots; ++slot) {
        HANDLE left = openItself(folder / slotName(name, slot), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll);
        if (left == INVALID_HANDLE_VALUE) continue;
        int fd = win32::descriptorOwning(left, _O_RDWR);
        if (fd < 0) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        bool link = true;
        if (informationOf(left, info) && win32::isLink(left, link) && !link &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && claimAbandoned(fd)) {
            FILE_DISPOSITION_INFO gone{};
            gone.DeleteFile = TRUE;
            ::SetFileInformationByHandle(left, FileDispositionInfo, &gone, sizeof gone);
        }
        ::_close(fd);
    }
}

// The new file shares deletion, so that it can be moved into place while a handle of this
// process still holds it; its writer's lock is what tells a live file from one left behind.
void ReplacementFile::createTemporary() {
    std::filesystem::path folder = target_.parent_path();
    std::wstring name = target_.filename().native();
    named_.emplace();
    DWORD error = ERROR_FILE_EXISTS;
    for (int slot = 0; slot < kSlots; ++slot) {
        std::filesystem::path candidate = folder / slotName(name, slot);
        HANDLE handle = ::CreateFileW(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            error = ::GetLastError();
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
            continue;
        }
        int fd = win32::descriptorOwning(handle, _O_RDWR);
        if (fd < 0) throwStep(errno, "creating the new file", target_);
        // Between the create and the lock another write may have claimed the name as abandoned.
        if (lockTemporary(fd) && !deletePending(handle)) {
            fd_ = fd;
            temporary_ = candidate;
            temporaryName_ = win32::narrow(candidate.native());
            return;
        }
        ::_close(fd);
    }
    named_.reset();
    throwStep(win32::errnoFromWin32(error), "creating the new file", target_);
}

bool ReplacementFile::sameTarget(const ReplacementFile& other) const {
    return win32::identityOf(originalStatus_) == win32::identityOf(other.originalStatus_) && target_ == other.target_;
}

void ReplacementFile::discard() noexcept {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    if (!temporary_.empty() && !committed_) ::DeleteFileW(temporary_.c_str());
    temporaryName_.clear();
    if (original_ >= 0) ::_close(original_);
    original_ = -1;
    way_.reset();
    named_.reset();
}

// The new file was made hidden and temporary: it gets the original's attributes, and its
// creation time, security descriptor and named streams, while it is still beside it.
void ReplacementFile::keepWhatTheOwnerSet() {
    HandKept kept = keepByHand(target_, temporary_, options_.allowOwnerChange);
    if (!kept.refusal.empty()) refuse(kept.refusal);
    if (kept.error != 0) throwStep(kept.error, kept.step, target_);
}

void ReplacementFile::nameTemporary() {}

bool ReplacementFile::nameIsStillTheOriginal() const {
    Handle now(openItself(target_, 0, kShareAll));
    if (!now.valid()) return false;
    return sameFile(now.get(), win32::handleOf(original_));
}

// Turns a descriptor of this process that reads the original to the new file, which the name
// leads to next.
void ReplacementFile::turnToNewFile(int descriptor) const {
    HANDLE handle = ::CreateFileW(temporary_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    int fresh = handle == INVALID_HANDLE_VALUE ? -1 : win32::descriptorOwning(handle, _O_RDONLY);
    if (fresh < 0) throwStep(lastError(), "opening the new file", target_);
    int turned = ::_dup2(fresh, descriptor);
    ::_close(fresh);
    if (turned != 0) throwStep(errno, "opening the new file", target_);
}

// The new file is renamed over the original in one step, so that the name leads to the old file
// or the new one at every moment, whenever the process is killed. ReplaceFileW is not used: wine's
// moves the original aside, deletes it and only then moves the new file in, and Windows documents a
// failure of it that leaves the original gone and the new file under its own name.
void ReplacementFile::replaceOriginal() {
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) throwStep(errno, "closing", target_);
    if (!nameIsStillTheOriginal()) refuse(kChanged);
    win32::FileIdentity held;
    if (!win32::identityOf(win32::handleOf(original_), held)) throwStep(lastError(), "reading status", target_);
    // Neither wine nor NTFS renames over a file that is open anywhere, so no handle of this
    // process may hold the original by then: the caller's descriptor and those of the files its
    // scope was read through (a package's or a compound file's reader shares one) are turned to
    // the new file; ours goes last.
    if (readDescriptor_ >= 0) turnToNewFile(readDescriptor_);
    for (const std::shared_ptr<const InputFile>& file : filesReadThrough()) {
        win32::FileIdentity reads;
        if (win32::identityOf(win32::handleOf(file->descriptor()), reads) && reads == held) {
            turnToNewFile(file->descriptor());
        }
    }
    ::_close(original_);
    original_ = -1;
    {
        Handle now(openItself(target_, 0, kShareAll));
        win32::FileIdentity named;
        if (!now.valid() || !win32::identityOf(now.get(), named) || named != held) refuse(kChanged);
    }
    if (!::MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD failure = ::GetLastError();
        // A program that opened the original since without sharing deletion; or one that holds it
        // sharing deletion, which lets the file be renamed but nothing be renamed over it.
        Handle probe(openItself(target_, DELETE, kShareAll));
        if (failure == ERROR_SHARING_VIOLATION || (!probe.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION)) {
            refuse(kOpenElsewhere);
        }
        if (failure == ERROR_ACCESS_DENIED && probe.valid()) refuse(kOpenSharingDeletion);
        throwStep(win32::errnoFromWin32(failure), "renaming", target_);
    }
    committed_ = true;
    temporary_.clear();
}

// The new file is renamed with no other handle of this process on it.
bool ReplacementFile::newFileMayStayOpen() { return false; }

}  // namespace kq

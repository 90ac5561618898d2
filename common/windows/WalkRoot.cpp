#include "common/WalkRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <utility>
#include <windows.h>
#include <winternl.h>

#include "common/PathText.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq {

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int errnoOfStatus(NTSTATUS status) { return win32::errnoFromWin32(::RtlNtStatusToDosError(status)); }

// One name in the folder `parent`, opened relative to that handle whatever became of the
// folder's own path; a reparse point is opened itself, so that the caller sees what it is.
NTSTATUS openIn(HANDLE parent, std::wstring& name, ACCESS_MASK access, ULONG options, HANDLE& opened) {
    UNICODE_STRING text;
    text.Buffer = name.data();
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    // Names come from listings: exactly as the folder holds them, so compared exactly.
    InitializeObjectAttributes(&attributes, &text, 0, parent, nullptr);
    IO_STATUS_BLOCK io{};
    return ::NtCreateFile(
        &opened, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
        options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT, nullptr, 0);
}

// What the last component is opened for.
ACCESS_MASK accessFor(int flags) {
    if ((flags & win32::kOpenToLook) != 0) return FILE_READ_ATTRIBUTES | READ_CONTROL;
    if ((flags & win32::kOpenToList) != 0) return FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    return FILE_GENERIC_READ;
}

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr) ::CloseHandle(value);
    }
    HANDLE release() { return std::exchange(value, nullptr); }
};

// A path below the root whose way holds a link, resolved by the rule for links (TrustedPath) and
// opened in the folder the resolution holds.
int openJudged(int root, const std::string& rootPath, const std::string& relative, LinkTrust links, int flags,
               const char** refusal) {
    TrustedPath resolved(root, pathFromText(rootPath), relative, links);
    if (!resolved.ok()) {
        if (refusal != nullptr) *refusal = resolved.refusalReason();
        errno = resolved.refusal().empty() ? resolved.error() : EPERM;
        return -1;
    }
    unsigned long error = 0;
    void* opened =
        win32::openInFolder(win32::handleOf(resolved.folder()), win32::widen(resolved.name()), accessFor(flags),
                            kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr, &error);
    if (opened == nullptr) {
        errno = win32::errnoFromWin32(error);
        return -1;
    }
    return win32::descriptorOwning(opened, _O_RDONLY);
}

}  // namespace

// The folder as named, links in the name followed (they are the caller's), held by a handle that
// lets the folder be renamed or removed meanwhile, as a POSIX descriptor would.
std::shared_ptr<const WalkRoot> WalkRoot::open(const std::string& path, LinkTrust links) {
    HANDLE handle = ::CreateFileW(win32::longPath(std::filesystem::path(win32::widen(path))).c_str(),
                                  FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = win32::errnoFromWin32(::GetLastError());
        return nullptr;
    }
    win32::FileNode node;
    unsigned long error = 0;
    if (!win32::fileNodeOf(handle, node, &error) || !node.directory) {
        ::CloseHandle(handle);
        errno = error != 0 ? win32::errnoFromWin32(error) : ENOTDIR;
        return nullptr;
    }
    int fd = win32::descriptorOwning(handle, _O_RDONLY);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const WalkRoot>(new WalkRoot(path, fd, links));
}

WalkRoot::~WalkRoot() { ::_close(fd_); }

// One component at a time from the root's handle, each folder on the way opened relative to the
// one before it and checked: a link on the way is refused without links followed (ELOOP), so that
// a folder swapped for a link leads nowhere; following links, the way is judged by TrustedPath
// (EPERM and its refusal for a link the rule does not follow).
int WalkRoot::openBelow(const std::string& path, int flags, const char** refusal) const {
    std::size_t prefix = startBelow(path);
    if (prefix == 0) {
        errno = EXDEV;
        return -1;
    }
    HANDLE current = static_cast<HANDLE>(win32::handleOf(fd_));
    Handle held;
    std::size_t start = prefix;
    for (;;) {
        std::size_t slash = path.find('/', start);
        bool last = slash == std::string::npos;
        std::string part = path.substr(start, last ? std::string::npos : slash - start);
        // The walk's names come from listings: none is empty, ".", ".." or holds a separator.
        if (part.empty() || part == "." || part == ".." || part.find('\\') != std::string::npos) {
            errno = EXDEV;
            return -1;
        }
        std::wstring name = win32::widen(part);
        Handle next;
        ACCESS_MASK access = last ? accessFor(flags) : FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
        NTSTATUS status = openIn(current, name, access, last ? 0 : FILE_DIRECTORY_FILE, next.value);
        if (!NT_SUCCESS(status)) {
            next.value = nullptr;
            errno = errnoOfStatus(status);
            return -1;
        }
        win32::FileNode node;
        unsigned long error = 0;
        if (!win32::fileNodeOf(next.value, node, &error)) {
            errno = win32::errnoFromWin32(error);
            return -1;
        }
        if (node.link && (!last || links_ != LinkTrust::kNone)) {
            if (links_ == LinkTrust::kNone) {
                errno = ELOOP;
                return -1;
            }
            // A way with links is judged a link at a time, by the same rule as any other path.
            return openJudged(fd_, path_, path.substr(prefix), links_, flags, refusal);
        }
        if (last) return win32::descriptorOwning(next.release(), _O_RDONLY);
        if (held.value != nullptr) ::CloseHandle(held.value);
        held.value = next.release();
        current = held.value;
        start = slash + 1;
    }
}

int WalkRoot::lookBelow(const std::string& path, struct stat& info, const char** refusal) const {
    int fd = openBelow(path, win32::kOpenToLook, refusal);
    if (fd < 0) return -1;
    win32::FileNode node;
    unsigned long error = 0;
    bool known = win32::fileNodeOf(win32::handleOf(fd), node, &error);
    ::_close(fd);
    if (!known) {
        errno = win32::errnoFromWin32(error);
        return -1;
    }
    win32::fillStatus(node, info);
    return 0;
}

}  // namespace kq

#include "tools/kqtagscan/DirectoryReader.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <memory>
#include <vector>
#include <windows.h>

#include "common/PathText.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"

namespace kq::scan {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Descriptor {
    int fd;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) ::_close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// A name opened by its path, its links followed unless followLinks is false (then a link is
// opened itself); -1 with errno set.
int openNamed(const std::string& path, bool followLinks, DWORD access) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = ::CreateFileW(win32::longPath(pathFromText(path)).c_str(), access, kShareAll, nullptr,
                                  OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = win32::errnoFromWin32(::GetLastError());
        return -1;
    }
    return win32::descriptorOwning(handle, _O_RDONLY);
}

bool nodeOf(int fd, win32::FileNode& node) {
    unsigned long error = 0;
    if (win32::fileNodeOf(win32::handleOf(fd), node, &error)) return true;
    errno = win32::errnoFromWin32(error);
    return false;
}

EntryType typeOf(const win32::FileNode& node) {
    if (node.link) return EntryType::kLink;
    if (!node.disk) return EntryType::kOther;
    return node.directory ? EntryType::kDirectory : EntryType::kFile;
}

NodeLook lookOf(const win32::FileNode& node) { return NodeLook{typeOf(node), FileId{node.volume, node.index}}; }

// An entry's kind from the listing alone: a reparse point's tag is in EaSize.
EntryType typeOf(const FILE_ID_BOTH_DIR_INFO& entry) {
    if ((entry.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(entry.EaSize)) {
        return EntryType::kLink;
    }
    if ((entry.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryType::kOther;
    return (entry.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EntryType::kDirectory : EntryType::kFile;
}

}  // namespace

// The folder's handle is read with GetFileInformationByHandleEx, a buffer of entries at a time;
// names are turned into UTF-8, the walk's spelling of them, and sorted by those bytes, as on POSIX.
Listing readListing(const std::string& path, bool followLinks, const WalkRoot* root, std::size_t maxEntries) {
    Listing listing;
    Descriptor folder(root != nullptr ? root->openBelow(path, win32::kOpenToList)
                                      : openNamed(path, followLinks, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES));
    if (folder.fd < 0) {
        listing.error = errno;
        return listing;
    }
    win32::FileNode node;
    if (!nodeOf(folder.fd, node)) {
        listing.error = errno;
        return listing;
    }
    // Not followed: a folder swapped for a link since it was listed leads nowhere.
    if (node.link) {
        listing.error = ELOOP;
        return listing;
    }
    if (!node.directory) {
        listing.error = ENOTDIR;
        return listing;
    }
    listing.id = {node.volume, node.index};
    HANDLE handle = win32::handleOf(folder.fd);
    // Aligned for the entries' 64-bit fields.
    std::vector<LONGLONG> buffer(64 * 1024 / sizeof(LONGLONG));
    for (FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;; kind = FileIdBothDirectoryInfo) {
        if (!::GetFileInformationByHandleEx(handle, kind, buffer.data(),
                                            static_cast<DWORD>(buffer.size() * sizeof(LONGLONG)))) {
            DWORD error = ::GetLastError();
            if (error == ERROR_NO_MORE_FILES) break;
            listing.error = win32::errnoFromWin32(error);
            listing.entries.clear();
            return listing;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
        std::size_t end = buffer.size() * sizeof(LONGLONG);
        for (std::size_t at = 0; at + sizeof(FILE_ID_BOTH_DIR_INFO) <= end;) {
            const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(bytes + at);
            std::size_t nameBytes = entry->FileNameLength;
            if (at + offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + nameBytes > end) break;
            std::wstring_view wide(entry->FileName, nameBytes / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                if (listing.entries.size() == maxEntries) {
                    listing.tooLarge = true;
                    listing.entries.clear();
                    return listing;
                }
                listing.entries.push_back({win32::narrow(wide), typeOf(*entry)});
            }
            if (entry->NextEntryOffset == 0) break;
            at += entry->NextEntryOffset;
        }
    }
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
}

int lookNamed(const std::string& path, NodeLook& look) {
    Descriptor named(openNamed(path, true, FILE_READ_ATTRIBUTES));
    win32::FileNode node;
    if (named.fd < 0 || !nodeOf(named.fd, node)) return -1;
    look = lookOf(node);
    return 0;
}

int lookBelow(const WalkRoot& root, const std::string& path, NodeLook& look, const char** refusal) {
    Descriptor below(root.openBelow(path, win32::kOpenToLook, refusal));
    win32::FileNode node;
    if (below.fd < 0 || !nodeOf(below.fd, node)) return -1;
    look = lookOf(node);
    return 0;
}

// The folder that holds the file is found from the file's own handle: its final name, with every
// link and ".." resolved, less its last component (which also gives the name's case as the folder
// holds it). Where the system cannot give that name (wine's stops at 260 characters), a name that
// is not itself a link lies in the folder its parent names.
bool placeOfFile(const std::string& path, bool linkWhereItLies, FileId& folder, std::string& name) {
    std::filesystem::path named = pathFromText(path);
    Descriptor itself(openNamed(path, false, FILE_READ_ATTRIBUTES));
    win32::FileNode node;
    if (itself.fd < 0 || !nodeOf(itself.fd, node)) return false;
    std::filesystem::path place;
    if (linkWhereItLies && node.link) {
        place = named;
    } else {
        Descriptor file(node.link ? openNamed(path, true, FILE_READ_ATTRIBUTES) : -1);
        HANDLE handle = win32::handleOf(node.link ? file.fd : itself.fd);
        std::wstring text(32768, L'\0');
        DWORD length = handle == nullptr
                           ? 0
                           : ::GetFinalPathNameByHandleW(handle, text.data(), static_cast<DWORD>(text.size()),
                                                         FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length > 0 && length < text.size()) {
            text.resize(length);
            place = std::filesystem::path(text);
        } else if (!node.link) {
            place = named;
        } else {
            return false;
        }
    }
    std::filesystem::path parent = place.has_parent_path() ? place.parent_path() : std::filesystem::path(L".");
    Descriptor holder(openNamed(pathText(parent), true, FILE_READ_ATTRIBUTES));
    win32::FileNode folderNode;
    if (holder.fd < 0 || !nodeOf(holder.fd, folderNode)) return false;
    folder = {folderNode.volume, folderNode.index};
    name = pathText(place.filename());
    return !name.empty();
}

}  // namespace kq::scan

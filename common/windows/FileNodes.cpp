/*
 * Reads facts about open Win32 files from their handles, packs them into the POSIX-style struct
 * stat, and opens a single name relative to a folder's handle. A handle from openInFolder can go
 * to fileNodeOf, whose FileNode fillStatus turns into a status; storeIdentity hides volume and
 * index in that status, and the second identityOf reads them back. Those two must keep the same
 * bit layout, or identity checks stop matching. Nothing is shared between calls, and failures come
 * back as a Win32 code through an optional pointer.
 */
#include "common/windows/FileNodes.h"

#include <windows.h>
#include <winternl.h>

#include <utility>

namespace kq::win32 {

bool identityOf(void* handle, FileIdentity& identity, unsigned long* error) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info)) {
        if (error != nullptr) *error = ::GetLastError();
        return false;
    }
    identity.volume = info.dwVolumeSerialNumber;
    identity.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// Two bytes of st_ino, two of st_uid and four of st_rdev add up to the 64-bit index, so a narrower
// field has to stop the build rather than cut an identity short.
static_assert(sizeof(std::declval<struct stat&>().st_dev) >= 4 && sizeof(std::declval<struct stat&>().st_ino) >= 2 &&
                  sizeof(std::declval<struct stat&>().st_uid) >= 2 && sizeof(std::declval<struct stat&>().st_rdev) >= 4,
              "a status has room for the volume serial and the whole file index");

// Index 0x0000000500031234 is stored as st_ino 0x1234, st_uid 3 and st_rdev 5.
void storeIdentity(const FileIdentity& identity, struct stat& status) {
    status.st_dev = static_cast<decltype(status.st_dev)>(identity.volume);
    status.st_ino = static_cast<decltype(status.st_ino)>(identity.index & 0xFFFFu);
    status.st_uid = static_cast<decltype(status.st_uid)>(static_cast<std::uint16_t>(identity.index >> 16));
    status.st_rdev = static_cast<decltype(status.st_rdev)>(identity.index >> 32);
}

FileIdentity identityOf(const struct stat& status) {
    FileIdentity identity;
    identity.volume = static_cast<std::uint32_t>(status.st_dev);
    // The fields may be signed, so each is first cast to an unsigned type of its own width.
    // Without that, an st_uid holding 0x8000 would widen with its sign and set all the index bits
    // above it.
    identity.index = static_cast<std::uint16_t>(status.st_ino) |
                     (static_cast<std::uint64_t>(static_cast<std::uint16_t>(status.st_uid)) << 16) |
                     (static_cast<std::uint64_t>(static_cast<std::uint32_t>(status.st_rdev)) << 32);
    return identity;
}

bool fileNodeOf(void* handle, FileNode& node, unsigned long* error) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    // Both queries must succeed before node is touched, so a failure leaves the caller's node as
    // it was. The second one supplies the reparse tag, which the first does not return.
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        if (error != nullptr) *error = ::GetLastError();
        return false;
    }
    node = FileNode{};
    node.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attribute alone would also catch reparse points that hold their own data; the tag's name
    // surrogate bit picks out those that stand for another name.
    node.link = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
    node.disk = ::GetFileType(handle) == FILE_TYPE_DISK;
    node.readOnly = (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    node.volume = info.dwVolumeSerialNumber;
    node.index = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    node.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    node.written =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    node.links = info.nNumberOfLinks;
    return true;
}

void fillStatus(const FileNode& node, struct stat& status) {
    status = {};
    // A link or a non-disk handle gets no type bits, so S_ISREG-style tests on it fail.
    if (!node.link && node.disk) status.st_mode = node.directory ? S_IFDIR : S_IFREG;
    status.st_mode |= S_IREAD;
    if (!node.readOnly) status.st_mode |= S_IWRITE;
    status.st_size = static_cast<decltype(status.st_size)>(node.size);
    if (status.st_size < 0) status.st_size = 0;
    storeIdentity(node.identity(), status);
    status.st_nlink = static_cast<decltype(status.st_nlink)>(node.links);
    // FILETIME counts 100 ns from 1601; time_t seconds from 1970.
    constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
    // The subtraction is unsigned and would wrap for a time before 1970; such a file keeps the
    // st_mtime of 0 set above. One second after the epoch is 10000000 units, giving 1.
    if (node.written >= kEpochDifference) {
        status.st_mtime = static_cast<time_t>((node.written - kEpochDifference) / 10000000ull);
    }
}

void* openInFolder(void* folder, const std::wstring& name, unsigned long access, unsigned long share,
                   unsigned long creation, unsigned long flags, void* security, unsigned long* error) {
    // One name: the object manager would walk a separator or "..".
    if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"\\/") != std::wstring::npos) {
        if (error != nullptr) *error = ERROR_INVALID_NAME;
        return nullptr;
    }
    ULONG disposition = FILE_OPEN;
    switch (creation) {
        case CREATE_NEW: disposition = FILE_CREATE; break;
        case CREATE_ALWAYS: disposition = FILE_OVERWRITE_IF; break;
        case OPEN_ALWAYS: disposition = FILE_OPEN_IF; break;
        case TRUNCATE_EXISTING: disposition = FILE_OVERWRITE; break;
        default: disposition = FILE_OPEN; break;
    }
    ULONG options = FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT;
    // As CreateFileW: a folder only with backup semantics.
    options |= (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0 ? FILE_OPEN_FOR_BACKUP_INTENT : FILE_NON_DIRECTORY_FILE;
    // NtCreateFile accepts delete-on-close only on a handle with DELETE access, so the right is
    // added for the caller.
    if ((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        options |= FILE_DELETE_ON_CLOSE;
        access |= DELETE;
    }
    if ((flags & FILE_FLAG_RANDOM_ACCESS) != 0) options |= FILE_RANDOM_ACCESS;
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0) options |= FILE_WRITE_THROUGH;
    std::wstring text = name;
    UNICODE_STRING object;
    object.Buffer = text.data();
    // Lengths count bytes, not characters, and leave out the terminator: "abc" gives 6.
    object.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object.MaximumLength = object.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object, 0, static_cast<HANDLE>(folder), security);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    // Synchronous I/O, chosen in the options, requires SYNCHRONIZE access. The mask keeps the low
    // 16 bits, where attributes such as FILE_ATTRIBUTE_NORMAL lie, and drops the FILE_FLAG_ bits
    // already translated into options.
    NTSTATUS status = ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, flags & 0xFFFFu, share,
                                     disposition, options, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        if (error != nullptr) *error = ::RtlNtStatusToDosError(status);
        return nullptr;
    }
    // The caller owns this handle and must close it. Failure is null here, not CreateFileW's
    // INVALID_HANDLE_VALUE.
    return opened;
}

}  // namespace kq::win32

#include "common/windows/FileNodes.h"

#include <windows.h>
#include <winternl.h>

namespace kq::win32 {

bool fileNodeOf(void* handle, FileNode& node, unsigned long* error) {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandle(handle, &info) ||
        !::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
        if (error != nullptr) *error = ::GetLastError();
        return false;
    }
    node = FileNode{};
    node.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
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
    if (!node.link && node.disk) status.st_mode = node.directory ? S_IFDIR : S_IFREG;
    status.st_mode |= S_IREAD;
    if (!node.readOnly) status.st_mode |= S_IWRITE;
    status.st_size = static_cast<decltype(status.st_size)>(node.size);
    if (status.st_size < 0) status.st_size = 0;
    status.st_dev = static_cast<decltype(status.st_dev)>(node.volume);
    status.st_ino = static_cast<decltype(status.st_ino)>(node.index & 0xFFFFFFFFu);
    status.st_nlink = static_cast<decltype(status.st_nlink)>(node.links);
    // FILETIME counts 100 ns from 1601; time_t seconds from 1970.
    constexpr std::uint64_t kEpochDifference = 116444736000000000ull;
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
    if ((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0) {
        options |= FILE_DELETE_ON_CLOSE;
        access |= DELETE;
    }
    if ((flags & FILE_FLAG_RANDOM_ACCESS) != 0) options |= FILE_RANDOM_ACCESS;
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0) options |= FILE_WRITE_THROUGH;
    std::wstring text = name;
    UNICODE_STRING object;
    object.Buffer = text.data();
    object.Length = static_cast<USHORT>(text.size() * sizeof(wchar_t));
    object.MaximumLength = object.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &object, 0, static_cast<HANDLE>(folder), security);
    IO_STATUS_BLOCK io{};
    HANDLE opened = nullptr;
    NTSTATUS status = ::NtCreateFile(&opened, access | SYNCHRONIZE, &attributes, &io, nullptr, flags & 0xFFFFu, share,
                                     disposition, options, nullptr, 0);
    if (!NT_SUCCESS(status)) {
        if (error != nullptr) *error = ::RtlNtStatusToDosError(status);
        return nullptr;
    }
    return opened;
}

}  // namespace kq::win32

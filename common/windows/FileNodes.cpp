#include "common/windows/FileNodes.h"

#include <windows.h>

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

}  // namespace kq::win32

#pragma once

// What the walk below a root needs of Win32 handles, for the Windows platform room only
// (common/windows/ and the other rooms' windows/ folders).

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace kq::win32 {

// The flags WalkRoot::openBelow takes on Windows: _O_RDONLY reads the file (for a folder: lists
// it); these open it only to look at it, or to list a folder.
constexpr int kOpenToLook = 0x10000000;
constexpr int kOpenToList = 0x20000000;

// Which file a handle holds: its volume's serial number and its whole 64-bit file index. The C
// runtime's own status keeps 16 bits of the index (st_ino is 16 bits wide), too few to tell one
// file of a volume from another.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FileIdentity&) const = default;
};

// False with the Win32 error in *error.
bool identityOf(void* handle, FileIdentity& identity, unsigned long* error = nullptr);

// The identity in a status filled here: the volume serial in st_dev, the index's bits 0-15 in
// st_ino, 16-31 in st_uid and 32-63 in st_rdev, which name no owner or device on Windows. Every
// identity check of the platform room compares these, never st_ino alone.
void storeIdentity(const FileIdentity& identity, struct stat& status);
FileIdentity identityOf(const struct stat& status);

// What an open handle's file is. A link is a reparse point that stands for another name (a
// symbolic link, a junction); other reparse points (deduplicated or cloud files) are the files
// or folders they hold.
struct FileNode {
    bool directory = false;
    bool link = false;
    bool disk = false;  // a file on a disk, not a device, pipe or console
    bool readOnly = false;
    std::uint64_t volume = 0;  // the volume's serial number
    std::uint64_t index = 0;   // the file index, unique on its volume
    std::uint64_t size = 0;
    std::uint64_t written = 0;  // the last write, in 100 ns from 1601
    std::uint32_t links = 0;    // hard links
    FileIdentity identity() const { return FileIdentity{volume, index}; }
};

// False with the Win32 error in *error.
bool fileNodeOf(void* handle, FileNode& node, unsigned long* error);

// The status the POSIX callers read, as common/windows/InputFile fills it: a regular file (or a
// folder), its size and times, and its identity (storeIdentity). A link or anything else is
// neither a regular file nor a folder.
void fillStatus(const FileNode& node, struct stat& status);

// CreateFileW's open (its access, share mode, creation disposition and FILE_FLAG_ and
// FILE_ATTRIBUTE_ flags) of one name in a folder held open, made relative to the folder's handle
// (NtCreateFile) so that no path leads elsewhere, and never through a reparse point, which is
// opened itself (a folder only with FILE_FLAG_BACKUP_SEMANTICS, as CreateFileW opens one);
// `security`, when given, is the security descriptor of a file it creates. Null
// with the Win32 error in *error.
void* openInFolder(void* folder, const std::wstring& name, unsigned long access, unsigned long share,
                   unsigned long creation, unsigned long flags, void* security, unsigned long* error);

}  // namespace kq::win32

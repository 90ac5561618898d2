#pragma once

// Helpers of the Windows platform room only: nothing outside common/windows/ and the other
// rooms' windows/ folders includes this.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kq::win32 {

// UTF-16 and UTF-8 through the system's conversion; unpaired surrogates become U+FFFD.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The name CreateFileW is given: absolute, "." and ".." resolved, "/" made "\", and prefixed
// "\\?\" (or "\\?\UNC\") so that no length limit and no reserved device name applies to it.
std::wstring longPath(const std::filesystem::path& path);

// The errno that stands for a Win32 error code, as the POSIX room's callers expect one.
int errnoFromWin32(unsigned long error);

// The system's text for a Win32 error code, without the trailing line end.
std::string win32Message(unsigned long error);

// A C runtime descriptor that owns the handle (closed with _close); -1 with errno set, and the
// handle closed, on failure.
int descriptorOwning(void* handle, int flags);
// The handle behind a descriptor, or null.
void* handleOf(int fd);

// Up to count bytes from offset through the handle of fd, fewer only at the end; -1 with errno
// set on failure. It moves the handle's file position, which every reader of ours sets itself.
int64_t readAt(int fd, uint64_t offset, void* buffer, std::size_t count);

// Sharing granted to other openers, as CreateFileW's share mode.
enum Share : unsigned { kShareNone = 0, kShareRead = 1, kShareWrite = 2, kShareDelete = 4 };

// What opening by name or asking a descriptor failed with: an errno, and whether it was another
// opener's share mode or lock.
struct Failure {
    int error = 0;
    bool sharing = false;
};

// Opens a file by name for reading, or reading and writing, creating it when asked; -1 on failure.
int openFile(const std::filesystem::path& path, bool write, unsigned share, bool create, Failure& failure);

// What the file system says of an open file.
struct FileFacts {
    bool disk = false;       // a file on a disk, not a console, pipe or device
    bool directory = false;  // opened with backup semantics
    uint64_t size = 0;
};
bool factsOf(int fd, FileFacts& facts, Failure& failure);

// Whether an open handle is a name surrogate, a reparse point that stands for another name (a
// symbolic link, a junction); false when the system cannot say.
bool isLink(void* handle, bool& link);

// The lock that marks a named temporary file as its writer's while the writer lives: one byte far
// past any content, so that it stands in no reader's way. False when another open file holds it.
bool lockWriterByte(int fd);

// A lock on the whole file that other handles meet as a lock violation; never waits.
bool lockWhole(int fd, bool exclusive, Failure& failure);
// Gives that lock back. A lock belongs to the open file, which a duplicated handle shares with the
// handle it came from, so closing a duplicate does not release it while the other stays open.
void unlockWhole(int fd);

}  // namespace kq::win32

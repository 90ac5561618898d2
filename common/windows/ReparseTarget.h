#pragma once

// Where a symbolic link or a junction leads, read from its own reparse data, one link at a time:
// the Windows form of readlinkat. For the Windows platform room only.

#include <cstddef>
#include <string>

namespace kq::win32 {

struct ReparseTarget {
    enum class Kind {
        kFull,       // `path` is a full path: "\\?\C:\...", "\\?\UNC\server\share\..." or "\\?\Volume{...}\..."
        kRelative,   // `path` is relative to the link's folder ("..\x", "x\y"), or to its root when it
                     // starts with "\"
        kOtherKind,  // another kind of reparse point, or a target outside the paths Win32 names
        kMalformed,  // lengths or offsets that do not fit the data
    };
    Kind kind = Kind::kMalformed;
    std::wstring path;
};

// The reparse data of a symbolic link (IO_REPARSE_TAG_SYMLINK) or a junction
// (IO_REPARSE_TAG_MOUNT_POINT), `size` bytes as FSCTL_GET_REPARSE_POINT returns them: its
// substitute name, the name the system itself follows.
ReparseTarget parseReparseTarget(const unsigned char* data, std::size_t size);

// The reparse data of the reparse point `handle` holds (opened with FILE_FLAG_OPEN_REPARSE_POINT).
// False with the Win32 error in `error` when it cannot be read.
bool readReparseTarget(void* handle, ReparseTarget& target, unsigned long& error);

}  // namespace kq::win32

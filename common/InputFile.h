#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/ReadFailure.h"

namespace kq {

class TrustedPath;
class WalkRoot;

// A document opened for reading once, and read through that one descriptor only.
//
// The open never blocks and never opens what a look at the name shows is not a regular file: a
// FIFO, a device or a socket named like a document is refused before it is opened, and the file
// opened must be the one looked at, so a name swapped in between is refused too. The name is
// first taken as an O_PATH handle, which opens nothing, and only the handle's file is opened for
// reading, through /proc/self/fd; where /proc is not mounted the name is opened again, and a
// device swapped in at that moment is opened before it is refused. Files of the
// kernel's own file systems (/proc, /sys and their kind) are refused: they are regular files
// that block, never end, or consume what is read (the kernel log). Reads stop at the size the
// file had when it was opened, so a file that grows while it is read cannot keep them going.
//
// Failures throw FileNotFoundException with the errno when the name cannot be looked at or
// opened, and IOException saying why when it is not a file to read.
class InputFile {
public:
    enum class Links {
        kFollow,  // the name may be a symbolic link; its target is read
        kRefuse,  // the name itself must be the file (a link put in its place is refused)
    };

    // The words of the refusal of a kernel file: one array, so that the refusal is told apart by
    // its address in every translation unit (a pointer to a literal may differ between them).
    static constexpr char kKernelFileRefusal[] = "a file of the kernel's (such as under /proc or /sys), not a document";

    explicit InputFile(const std::filesystem::path& path, Links links = Links::kFollow);
    // For a name whose status the caller already took (stat for kFollow, lstat for kRefuse):
    // the file opened must still be that one.
    InputFile(const std::filesystem::path& path, Links links, const struct stat& seen);
    // The file a resolved path names, opened in the folder the resolution holds: what was resolved
    // is what is opened (a link put in the name's place since is refused). `path` is the name as
    // given, for messages.
    InputFile(const TrustedPath& resolved, std::filesystem::path path);
    // Takes over a descriptor opened elsewhere, with the same checks; it is closed if they fail.
    InputFile(int fd, std::filesystem::path path);
    // The constructors' opening without the exception: null when the file is not opened, with
    // why in a few words (the system's text for an errno, or the refusal) for a diagnostic, the
    // errno, when there was one, in *error (0 for a refusal), and the reason in *reason: what the
    // errno stands for, "not of its kind" for a kernel file, else "vanished" (the name no longer
    // holds the regular file that was looked at).
    static std::shared_ptr<const InputFile> tryOpen(const std::filesystem::path& path, Links links,
                                                    const struct stat& seen, std::string& why, int* error = nullptr,
                                                    ReadFailure* reason = nullptr);
    // The same for a path the walk below `root` spelled (kRefuse): opened relative to the root's
    // folder, with no link followed on the way.
    static std::shared_ptr<const InputFile> tryOpenBelow(const WalkRoot& root, const std::filesystem::path& path,
                                                         const struct stat& seen, std::string& why,
                                                         int* error = nullptr, ReadFailure* reason = nullptr);
    // The same for a name not looked at yet.
    static std::shared_ptr<const InputFile> tryOpen(const std::filesystem::path& path, Links links, std::string& why,
                                                    int* error = nullptr);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // The name as given, for messages and for what a name decides (the extension).
    const std::filesystem::path& path() const { return path_; }
    int descriptor() const { return fd_; }
    const struct stat& status() const { return status_; }
    // The size when the file was opened; no read goes past it.
    uint64_t size() const { return size_; }
    // "/proc/self/fd/N": the same open file, for a library that can only open names. Opening
    // it reaches this file whatever became of the name since.
    std::string descriptorPath() const;
    // The name by which another module of the program (the PDF library) opens this same file:
    // descriptorPath() where the system has such names, else the file's own full name.
    std::filesystem::path nameForLibraries() const;

    // Up to count bytes from offset, fewer only at size(); -1 with errno set on a read error.
    ssize_t readAt(uint64_t offset, void* buffer, std::size_t count) const;
    // A new descriptor of the same open file, for a library that closes what it is given;
    // -1 with errno set on failure.
    int duplicate() const;

private:
    // What stopped an open: an errno, or a refusal in words.
    struct Failure {
        int error = 0;
        const char* refusal = nullptr;
        explicit operator bool() const { return error != 0 || refusal != nullptr; }
        ReadFailure reason() const {
            ReadFailure known = readFailureOfErrno(error);
            if (known != ReadFailure::kNone) return known;
            return error == 0 && refusal == kKernelFileRefusal ? ReadFailure::kNotOfItsKind : ReadFailure::kVanished;
        }
    };

    InputFile() = default;
    static std::shared_ptr<const InputFile> tryOpen(const std::filesystem::path& path, Links links,
                                                    const struct stat* seen, std::string& why, int* error,
                                                    const WalkRoot* root, ReadFailure* reason = nullptr);
    // Where the name is opened from: the working folder, below a walk's root, or a resolved
    // path's folder.
    struct Origin {
        const WalkRoot* root = nullptr;
        const TrustedPath* resolved = nullptr;
    };
    // Opens the name, checked against `seen` when the caller looked at it, from `origin`.
    Failure open(Links links, const struct stat* seen, Origin origin);
    int openName(Origin origin, int flags) const;
    // What the O_PATH handle of the name holds: a regular file of stored content (and the one
    // seen, when one was); its status in `held`.
    static Failure examine(int handle, const struct stat* seen, struct stat& held);
    // Opens the file of an O_PATH handle for reading.
    Failure reopen(int handle, Links links, Origin origin);
    // Checks a descriptor opened elsewhere.
    Failure check();
    [[noreturn]] void raise(Failure failure) const;

    std::filesystem::path path_;
    int fd_ = -1;
    struct stat status_ {};
    // Apart from status_: a Windows struct stat holds no size past 2 GiB.
    uint64_t size_ = 0;
};

// True for a descriptor of a file that the kernel makes up as it is read (procfs, sysfs,
// debugfs, tracefs and the like) rather than one that holds stored content.
bool isKernelFile(int fd);

}  // namespace kq

#pragma once

#include <cstddef>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

#if defined(_WIN32)
// The Windows room keeps these signatures; a Windows owner is no number and is never given.
using uid_t = int;
using gid_t = int;
#endif

namespace kq {

// The file-system steps of a safe rewrite and of temporary files, behind one seam so that tests
// can make each fail, or act at the moment it happens. Names are relative to a folder held by
// descriptor. Each returns 0 (or a count) or -1 with errno set, like the system calls they stand
// for.
class FileSystemOps {
public:
    virtual ~FileSystemOps() = default;
    // A file without a name in the folder (O_TMPFILE), read-write, mode 0600; fails with
    // EOPNOTSUPP or EISDIR where the file system has none.
    virtual int createUnnamed(int directory, int& fd);
    // A new named file, read-write, mode 0600; EEXIST when the name is taken.
    virtual int createExclusive(int directory, const std::string& name, int& fd);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual ssize_t writeAt(int fd, const void* buffer, std::size_t count, off_t offset);
    // Copies bytes from `from` at *fromOffset (which it advances) to `to` at its position, in the
    // kernel (copy_file_range); fails with EXDEV, EINVAL, ENOSYS or EOPNOTSUPP where it cannot.
    virtual ssize_t copyRange(int from, off_t* fromOffset, int to, std::size_t count);
    virtual int sync(int fd);
    virtual int changeOwner(int fd, uid_t owner, gid_t group);
    // Every extended attribute of one file onto another; POSIX ACLs are among them.
    virtual int copyAttributes(int from, int to);
    virtual int changeMode(int fd, mode_t mode);
    virtual int close(int fd);
    // Gives a file made by createUnnamed a name in the folder.
    virtual int link(int fd, int directory, const std::string& name);
    virtual int rename(int directory, const std::string& from, const std::string& to);
    virtual int unlink(int directory, const std::string& name);

    // The real system calls.
    static FileSystemOps& system();
    // What rewrites and temporary files on this thread use: the system's, unless a test has put
    // a ScopedFileSystemOps in place.
    static FileSystemOps& current();
};

// Makes every rewrite on this thread go through other operations while it lives; tests use it
// to make a chosen step fail deep inside a writer.
class ScopedFileSystemOps {
public:
    explicit ScopedFileSystemOps(FileSystemOps& ops);
    ~ScopedFileSystemOps();
    ScopedFileSystemOps(const ScopedFileSystemOps&) = delete;
    ScopedFileSystemOps& operator=(const ScopedFileSystemOps&) = delete;

private:
    FileSystemOps* previous_;
};

// "/proc/self/fd/N": the name by which a library that opens files by name reaches a descriptor's
// file, a file without a name included.
std::string descriptorPath(int fd);

// Takes the lock that a live writer keeps on each of its temporary files: an exclusive
// open-file-description lock on the whole file. False when another description holds a lock on
// it; true also where the file system keeps no locks, so that writing goes on there.
bool lockTemporary(int fd);
// Takes that lock for a file that another run left behind, proving its writer gone; false when
// the lock is held, and where the file system keeps no locks, since nothing is proven then. The
// descriptor must be open for writing.
bool claimAbandoned(int fd);

}  // namespace kq

/*
 * Carries out the steps of a safe rewrite with Linux system calls, each behind a virtual method
 * that can be replaced. Code asks current() for the operations, which gives the thread's override
 * if a ScopedFileSystemOps has set one and the shared system instance otherwise. The two lock
 * functions at the end stand outside that seam and call fcntl directly.
 */
#include "common/FileSystemOps.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kq {

namespace {

// One per thread, so an override does not reach work done on other threads.
thread_local FileSystemOps* overridden = nullptr;

// An attribute list or value, grown until it fits: another writer may change it meanwhile.
template <typename Call>
ssize_t readSized(std::vector<char>& buffer, Call call) {
    // A bound on the tries, so that a writer who keeps enlarging the data cannot hold this loop
    // for ever.
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = call(nullptr, 0);
        // The call with size 0 only asks for the length. An empty list or value ends here with 0
        // and leaves the buffer as it was, so callers must go by the returned count, not by the
        // buffer's size.
        if (size <= 0) return size;
        buffer.resize(static_cast<std::size_t>(size));
        ssize_t got = call(buffer.data(), buffer.size());
        if (got >= 0 || errno != ERANGE) return got;
    }
    errno = ERANGE;
    return -1;
}

bool noAttributesHere(int error) { return error == ENOTSUP || error == ENOSYS; }

}  // namespace

int FileSystemOps::createUnnamed(int directory, int& fd) {
    // O_EXCL is left out on purpose of the flags' meaning: with O_TMPFILE it would forbid giving
    // the file a name later, and link() would fail.
    fd = ::openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    return fd < 0 ? -1 : 0;
}

int FileSystemOps::createExclusive(int directory, const std::string& name, int& fd) {
    fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    return fd < 0 ? -1 : 0;
}

ssize_t FileSystemOps::write(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }

ssize_t FileSystemOps::writeAt(int fd, const void* buffer, std::size_t count, off_t offset) {
    return ::pwrite(fd, buffer, count, offset);
}

ssize_t FileSystemOps::copyRange(int from, off_t* fromOffset, int to, std::size_t count) {
    // The null target offset makes the kernel write at the position of `to` and move it on.
    return ::copy_file_range(from, fromOffset, to, nullptr, count, 0);
}

int FileSystemOps::sync(int fd) { return ::fsync(fd); }

int FileSystemOps::changeOwner(int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); }

int FileSystemOps::copyAttributes(int from, int to) {
    std::vector<char> names;
    ssize_t listed = readSized(names, [from](char* out, std::size_t size) { return ::flistxattr(from, out, size); });
    // A source whose file system has no attributes has nothing to copy, which counts as success.
    if (listed < 0) return noAttributesHere(errno) ? 0 : -1;
    std::vector<char> value;
    for (std::size_t at = 0; at < static_cast<std::size_t>(listed);) {
        const char* name = names.data() + at;
        // The list is names that each end in a zero byte. Two names of 6 characters make 14 bytes:
        // `at` goes from 0 to 7 to 14, and the loop ends.
        std::size_t length = ::strnlen(name, static_cast<std::size_t>(listed) - at);
        at += length + 1;
        ssize_t got =
            readSized(value, [from, name](char* out, std::size_t size) { return ::fgetxattr(from, name, out, size); });
        if (got < 0) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return -1;
        }
        // Flags of 0 create the attribute or replace it. A failure stops the copy, and attributes
        // set before it stay on the target.
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) != 0) return -1;
    }
    return 0;
}

int FileSystemOps::changeMode(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int FileSystemOps::close(int fd) { return ::close(fd); }

// The /proc entry is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind it
// and not the entry itself.
int FileSystemOps::link(int fd, int directory, const std::string& name) {
    // Linking by descriptor itself (AT_EMPTY_PATH) needs a capability; the descriptor's name
    // under /proc needs none.
    return ::linkat(AT_FDCWD, descriptorPath(fd).c_str(), directory, name.c_str(), AT_SYMLINK_FOLLOW);
}

int FileSystemOps::rename(int directory, const std::string& from, const std::string& to) {
    // Both names lie in the same folder; an existing file called `to` is replaced in one step.
    return ::renameat(directory, from.c_str(), directory, to.c_str());
}

int FileSystemOps::unlink(int directory, const std::string& name) { return ::unlinkat(directory, name.c_str(), 0); }

FileSystemOps& FileSystemOps::system() {
    static FileSystemOps instance;
    return instance;
}

FileSystemOps& FileSystemOps::current() { return overridden ? *overridden : system(); }

ScopedFileSystemOps::ScopedFileSystemOps(FileSystemOps& ops) : previous_(overridden) { overridden = &ops; }

// Puts back what was there before, so scopes may nest as long as they end in reverse order and on
// the thread that made them.
ScopedFileSystemOps::~ScopedFileSystemOps() { overridden = previous_; }

std::string descriptorPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool lockTemporary(int fd) {
    // Zeroed fields matter: start 0 with length 0 covers the whole file however it grows, and
    // open-file-description locks require l_pid to be 0.
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &request) == 0) return true;
    // These two errors mean that another holder has the lock; F_OFD_SETLK reports them at once and
    // does not wait.
    return errno != EAGAIN && errno != EACCES;
}

bool claimAbandoned(int fd) {
    struct flock request {};
    request.l_type = F_WRLCK;
    request.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

}  // namespace kq

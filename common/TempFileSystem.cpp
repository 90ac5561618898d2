#include "common/detail/TempFileSystem.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FileSystemOps.h"

namespace kq::tempfile {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// Reached as /proc/self/fd/N by libraries that open names, so only where /proc is.
int createUnnamed(const std::filesystem::path& directory, int& error) {
    error = 0;
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    int folder = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        error = errno;
        return -1;
    }
    int fd = -1;
    int result = FileSystemOps::current().createUnnamed(folder, fd);
    int failure = errno;
    ::close(folder);
    if (result == 0) return fd;
    if (failure != EOPNOTSUPP && failure != EISDIR && failure != EINVAL) error = failure;
    return -1;
}

// The "kqv*.tmp" files that no live run holds locked. Once per process: it lists the whole
// folder, and only runs that found no nameless files leave such files.
void removeAbandoned(const std::filesystem::path& directory) {
    static std::atomic<bool> done{false};
    if (done.exchange(true)) return;
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    int folder = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
        std::string_view name = entry->d_name;
        if (name.size() < 7 || !name.starts_with("kqv") || !name.ends_with(".tmp")) continue;
        int fd = ::openat(folder, entry->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat info {};
        struct stat named {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && claimAbandoned(fd) &&
            ::fstatat(folder, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(info, named)) {
            ::unlinkat(folder, entry->d_name, 0);
        }
        ::close(fd);
    }
    ::closedir(listing);
}

Attempt createNamed(const std::filesystem::path& directory, unsigned, int& fd, std::filesystem::path& name,
                    int& error) {
    std::string pattern = (directory / "kqvXXXXXX.tmp").string();
    int made = ::mkstemps(pattern.data(), 4);
    if (made < 0) {
        error = errno;
        return Attempt::kFailed;
    }
    // Another run's sweep may have taken the name between the create and the lock.
    struct stat info {};
    struct stat namedInfo {};
    if (lockTemporary(made) && ::fstat(made, &info) == 0 && ::stat(pattern.c_str(), &namedInfo) == 0 &&
        sameFile(info, namedInfo)) {
        fd = made;
        name = pattern;
        return Attempt::kMade;
    }
    ::close(made);
    return Attempt::kTaken;
}

// The name goes while the lock still shows the file as ours.
void remove(int fd, const std::filesystem::path& name, bool named) noexcept {
    if (named) ::unlink(name.c_str());
    if (fd >= 0) ::close(fd);
}

std::filesystem::path createFolder(const std::filesystem::path& directory) {
    std::string pattern = (directory / "kqvXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

}  // namespace kq::tempfile

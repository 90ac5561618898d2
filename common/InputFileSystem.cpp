#include "common/InputFile.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "common/TrustedPath.h"
#include "common/WalkRoot.h"

namespace kq {

namespace {

// Not in every kernel's headers.
constexpr unsigned long kConfigFsMagic = 0x62656570;
constexpr unsigned long kFuseControlMagic = 0x65735543;

constexpr const char* kChanged = "the file changed while it was opened";

std::string descriptorPathOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

const char* refusalOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return nullptr;
    if (S_ISDIR(info.st_mode)) return "a folder, not a file";
    if (S_ISLNK(info.st_mode)) return "a symbolic link, not a file";
    return "not a regular file";
}

}  // namespace

bool isKernelFile(int fd) {
    struct statfs info {};
    // A descriptor the kernel cannot say this of is not read either.
    if (::fstatfs(fd, &info) != 0) return true;
    switch (static_cast<unsigned long>(info.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case EFIVARFS_MAGIC:
        case PSTOREFS_MAGIC:
        case BINFMTFS_MAGIC:
        case NSFS_MAGIC:
        case kConfigFsMagic:
        case kFuseControlMagic: return true;
        default: return false;
    }
}

int InputFile::openName(Origin origin, int flags) const {
    if (origin.root != nullptr) return origin.root->openBelow(path_.string(), flags);
    if (origin.resolved != nullptr) {
        return ::openat(origin.resolved->folder(), origin.resolved->name().c_str(), flags | O_NOFOLLOW);
    }
    return ::open(path_.c_str(), flags);
}

InputFile::Failure InputFile::open(Links links, const struct stat* seen, Origin origin) {
    const WalkRoot* root = origin.root;
    // What is not a regular file is never opened: opening a device can do something by itself.
    if (seen != nullptr) {
        if (const char* why = refusalOf(*seen)) return Failure{0, why};
    }
    // A handle of the name's file that opens nothing (no device's open runs, no FIFO's writer is
    // let go), to tell what the name is now before the file is opened for reading.
    const int handleFlags = O_PATH | O_CLOEXEC | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    int handle = openName(origin, handleFlags);
    if (handle < 0) {
        // A link met on the way below the root, or in a resolved name's place, was put there
        // since the walk listed the path or the name was resolved.
        if ((root != nullptr || origin.resolved != nullptr) && errno == ELOOP) return Failure{0, kChanged};
        return Failure{errno};
    }
    struct stat held {};
    Failure failure = examine(handle, seen, held);
    if (!failure) failure = reopen(handle, links, origin);
    ::close(handle);
    if (failure) return failure;
    // The handle's file was examined: the same file (device and inode) needs no second look.
    if (::fstat(fd_, &status_) != 0) {
        failure.error = errno;
    } else if (status_.st_dev != held.st_dev || status_.st_ino != held.st_ino) {
        failure.refusal = kChanged;
    }
    if (failure) {
        ::close(fd_);
        fd_ = -1;
        return failure;
    }
    // Opened with O_NONBLOCK as the only status flag: clearing them all clears it.
    ::fcntl(fd_, F_SETFL, 0);
    if (status_.st_size < 0) status_.st_size = 0;
    size_ = static_cast<uint64_t>(status_.st_size);
    return failure;
}

InputFile::Failure InputFile::examine(int handle, const struct stat* seen, struct stat& held) {
    if (::fstat(handle, &held) != 0) return Failure{errno};
    if (seen == nullptr) {
        // Not looked at before: the handle is the look.
        if (const char* why = refusalOf(held)) return Failure{0, why};
    } else if (!S_ISREG(held.st_mode) || held.st_dev != seen->st_dev || held.st_ino != seen->st_ino) {
        return Failure{0, kChanged};
    }
    if (isKernelFile(handle)) return Failure{0, kKernelFileRefusal};
    return Failure{};
}

InputFile::Failure InputFile::reopen(int handle, Links links, Origin origin) {
    // Non-blocking and without taking a terminal, should anything but the handle's file be met.
    constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    // The handle's own file, whatever became of the name since.
    fd_ = ::open(descriptorPathOf(handle).c_str(), kFlags);
    if (fd_ >= 0) return Failure{};
    if (errno != ENOENT) return Failure{errno};
    // No /proc: the name is opened again, and what it then holds is checked once open.
    const int flags = kFlags | (links == Links::kRefuse ? O_NOFOLLOW : 0);
    fd_ = openName(origin, flags);
    if (fd_ >= 0) return Failure{};
    int error = errno;
    // O_NOFOLLOW's answer for a link put in the file's place.
    if (error == ELOOP && links == Links::kRefuse) return Failure{0, kChanged};
    return Failure{error};
}

InputFile::Failure InputFile::check() {
    Failure failure;
    if (::fstat(fd_, &status_) != 0) {
        failure.error = errno;
    } else if (const char* why = refusalOf(status_)) {
        failure.refusal = why;
    } else if (isKernelFile(fd_)) {
        failure.refusal = kKernelFileRefusal;
    }
    if (failure) {
        ::close(fd_);
        fd_ = -1;
        return failure;
    }
    // The libraries it is handed to expect blocking reads.
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    if (status_.st_size < 0) status_.st_size = 0;
    size_ = static_cast<uint64_t>(status_.st_size);
    return failure;
}

std::string InputFile::descriptorPath() const { return descriptorPathOf(fd_); }

std::filesystem::path InputFile::nameForLibraries() const { return descriptorPath(); }

}  // namespace kq

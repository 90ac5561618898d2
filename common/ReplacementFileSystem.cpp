#include "common/ReplacementFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kq {

namespace {

// ".NAME.kqvN.tmp", NAME cut to kMaxNameBytesKept bytes at a character boundary.
std::string slotName(const std::string& name, int slot) {
    std::size_t kept = std::min(name.size(), ReplacementFile::kMaxNameBytesKept);
    while (kept > 0 && kept < name.size() && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
    return "." + name.substr(0, kept) + ".kqv" + std::to_string(slot) + ".tmp";
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool procIsThere() { return ::access("/proc/self/fd", X_OK) == 0; }

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

void ReplacementFile::bind(const std::filesystem::path& original, int readDescriptor) {
    target_ = original;
    TrustedPath resolved(original, options_.links);
    if (!resolved.refusal().empty()) refuse(resolved.refusal());
    if (!resolved.ok()) throwStep(resolved.error(), "resolving path", original);
    // A name that does not exist is nothing to replace.
    if (resolved.status().st_mode == 0) throwStep(ENOENT, "resolving path", original);
    target_ = resolved.resolved();
    name_ = resolved.name();
    // Every later step works in the folder the resolution held, never by the path again.
    directory_ = ::fcntl(resolved.folder(), F_DUPFD_CLOEXEC, 0);
    if (directory_ < 0) throwStep(errno, "opening the folder", target_.parent_path());
    if (readDescriptor >= 0) {
        // A descriptor of its own: the caller may close its one before the commit.
        original_ = ::fcntl(readDescriptor, F_DUPFD_CLOEXEC, 0);
        if (original_ < 0) throwStep(errno, "opening", target_);
    } else {
        // What is not a regular file is never opened: opening a device can do something by itself.
        struct stat named {};
        if (::fstatat(directory_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
            throwStep(errno, "opening", target_);
        if (!S_ISREG(named.st_mode)) refuse("not a regular file");
        // Non-blocking, so that a FIFO put in the file's place since cannot stall the open.
        original_ = ::openat(directory_, name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (original_ < 0) {
            if (errno == ELOOP) refuse("the file changed during the write");
            throwStep(errno, "opening", target_);
        }
    }
    if (::fstat(original_, &originalStatus_) != 0) throwStep(errno, "reading permissions", target_);
    if (!S_ISREG(originalStatus_.st_mode)) refuse("not a regular file");
    if (!nameIsStillTheOriginal()) refuse("the file changed during the write");
}

// Renaming over a file needs only the folder's permission; the file's own must allow it too.
void ReplacementFile::refuseUnlessWritable() {
    if (::faccessat(directory_, name_.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == EACCES || errno == EPERM) refuse("the file is not writable by this user");
        throwStep(errno, "checking write permission", target_);
    }
}

// A slot whose file nobody holds locked was left by a run that is gone; the lock taken here also
// keeps a new writer from taking the slot until the name is removed.
void ReplacementFile::removeAbandoned() {
    for (int slot = 0; slot < kSlots; ++slot) {
        std::string name = slotName(name_, slot);
        Descriptor left(::openat(directory_, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (left.get() < 0) continue;
        struct stat info {};
        struct stat named {};
        if (::fstat(left.get(), &info) != 0 || !S_ISREG(info.st_mode) || !claimAbandoned(left.get())) continue;
        if (::fstatat(directory_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(info, named)) {
            ::unlinkat(directory_, name.c_str(), 0);
        }
    }
}

void ReplacementFile::createTemporary() {
    stop::throwIfRequested();
    if (procIsThere()) {
        if (ops_.createUnnamed(directory_, fd_) == 0) {
            unnamed_ = true;
            lockTemporary(fd_);
            temporary_ = descriptorPath(fd_);
            return;
        }
        int error = errno;
        fd_ = -1;
        if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL)
            throwStep(error, "creating temporary file", target_);
    }
    named_.emplace();
    int error = EEXIST;
    for (int slot = 0; slot < kSlots; ++slot) {
        std::string name = slotName(name_, slot);
        int fd = -1;
        if (ops_.createExclusive(directory_, name, fd) != 0) {
            error = errno;
            if (error == EEXIST) continue;
            break;
        }
        // Between the create and the lock another write may have removed the name as abandoned.
        struct stat info {};
        struct stat named {};
        if (lockTemporary(fd) && ::fstat(fd, &info) == 0 &&
            ::fstatat(directory_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(info, named)) {
            fd_ = fd;
            temporaryName_ = name;
            temporary_ = procIsThere() ? std::filesystem::path(descriptorPath(fd)) : target_.parent_path() / name;
            return;
        }
        ops_.close(fd);
    }
    named_.reset();
    throwStep(error, "creating temporary file", target_);
}

bool ReplacementFile::sameTarget(const ReplacementFile& other) const {
    return sameFile(originalStatus_, other.originalStatus_);
}

bool ReplacementFile::nameIsStillTheOriginal() const {
    struct stat now {};
    return ::fstatat(directory_, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(now, originalStatus_);
}

void ReplacementFile::discard() noexcept {
    // The name goes while the lock still shows the file as ours.
    if (!temporaryName_.empty() && directory_ >= 0) ops_.unlink(directory_, temporaryName_);
    temporaryName_.clear();
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
    if (original_ >= 0) ::close(original_);
    original_ = -1;
    if (directory_ >= 0) ::close(directory_);
    directory_ = -1;
    named_.reset();
}

// The owner first: a change of owner clears setuid, setgid and file capabilities. Then the
// extended attributes, ACLs among them, and last the mode, which also sets the ACL's mask.
void ReplacementFile::keepWhatTheOwnerSet() {
    struct stat made {};
    if (::fstat(fd_, &made) != 0) throwStep(errno, "reading permissions", target_);
    mode_t mode = originalStatus_.st_mode & 07777;
    if (made.st_uid != originalStatus_.st_uid || made.st_gid != originalStatus_.st_gid) {
        if (ops_.changeOwner(fd_, originalStatus_.st_uid, originalStatus_.st_gid) != 0) {
            if (errno != EPERM) throwStep(errno, "copying the owner", target_);
            if (!options_.allowOwnerChange) {
                refuse("cannot keep the owner (user " + std::to_string(originalStatus_.st_uid) + ", group " +
                       std::to_string(originalStatus_.st_gid) + ") of the file");
            }
            // Keep the group where the writer may; setuid and setgid stay only with theirs.
            ops_.changeOwner(fd_, static_cast<uid_t>(-1), originalStatus_.st_gid);
            if (::fstat(fd_, &made) != 0) throwStep(errno, "reading permissions", target_);
            if (made.st_uid != originalStatus_.st_uid) mode &= ~S_ISUID;
            if (made.st_gid != originalStatus_.st_gid) mode &= ~S_ISGID;
        }
    }
    if (ops_.copyAttributes(original_, fd_) != 0) throwStep(errno, "copying extended attributes", target_);
    if (ops_.changeMode(fd_, mode) != 0) throwStep(errno, "copying permissions", target_);
    if (::fstat(fd_, &made) != 0) throwStep(errno, "reading permissions", target_);
    if ((made.st_mode & 07777) != mode) refuse("cannot keep the mode of the file");
}

void ReplacementFile::nameTemporary() {
    if (!unnamed_) return;
    named_.emplace();
    int error = EEXIST;
    for (int slot = 0; slot < kSlots; ++slot) {
        std::string name = slotName(name_, slot);
        if (ops_.link(fd_, directory_, name) == 0) {
            temporaryName_ = name;
            return;
        }
        error = errno;
        if (error != EEXIST) break;
    }
    named_.reset();
    throwStep(error, "naming the new file", target_);
}

void ReplacementFile::replaceOriginal() {
    // A second description keeps the lock, and with it the name ours, past the checked close.
    Descriptor lockHolder(::fcntl(fd_, F_DUPFD_CLOEXEC, 0));
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) throwStep(errno, "closing", target_);
    if (!nameIsStillTheOriginal()) refuse("the file changed during the write");
    if (ops_.rename(directory_, temporaryName_, name_) != 0) throwStep(errno, "renaming", target_);
    temporaryName_.clear();
    committed_ = true;
    // Make the rename itself durable; a failure here cannot undo it, so it is not reported.
    Descriptor folder(::openat(directory_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
}

// A rename does not ask who holds the file open.
bool ReplacementFile::newFileMayStayOpen() { return true; }

}  // namespace kq

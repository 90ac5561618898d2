#include "common/WalkRoot.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kq {

namespace {

// Kernels before 5.6 have no openat2: one component at a time, none of them followed. The walk's
// names come from listings, so no component is "..".
int openPerComponent(int folder, const std::string& relative, int flags) {
    int current = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (current >= 0) {
        std::size_t slash = relative.find('/', start);
        std::string part = relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            ::close(current);
            errno = EXDEV;
            return -1;
        }
        bool last = slash == std::string::npos;
        int next = last ? ::openat(current, part.c_str(), flags | O_NOFOLLOW)
                        : ::openat(current, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        ::close(current);
        errno = error;
        // O_DIRECTORY | O_NOFOLLOW on a link says ENOTDIR; a link on the way is what it met.
        if (next < 0 && !last && errno == ENOTDIR) errno = ELOOP;
        if (last || next < 0) return next;
        current = next;
        start = slash + 1;
    }
    return -1;
}

}  // namespace

std::shared_ptr<const WalkRoot> WalkRoot::open(const std::string& path, LinkTrust links) {
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<const WalkRoot>(new WalkRoot(path, fd, links));
}

WalkRoot::~WalkRoot() { ::close(fd_); }

int WalkRoot::openBelow(const std::string& path, int flags, const char** refusal) const {
    std::size_t prefix = startBelow(path);
    if (prefix == 0) {
        errno = EXDEV;
        return -1;
    }
    std::string relative = path.substr(prefix);
    open_how how{};
    // Following links, a link at the end is one to judge, not to open: without O_NOFOLLOW,
    // openat2 refuses it as it refuses every other link on the way.
    how.flags = static_cast<__u64>((links_ == LinkTrust::kNone ? flags : flags & ~O_NOFOLLOW) | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    // openat2 says EAGAIN when a rename or mount anywhere on the system raced the lookup of a
    // "..": no answer yet, so ask again a few times, then take the way that needs no such luck.
    long fd = -1;
    for (int tries = 0; tries < 16; ++tries) {
        fd = ::syscall(SYS_openat2, fd_, relative.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != EAGAIN) break;
    }
    bool unanswered = fd < 0 && (errno == ENOSYS || errno == EAGAIN);
    if (links_ == LinkTrust::kNone) {
        if (fd >= 0 || !unanswered) return static_cast<int>(fd);
        return openPerComponent(fd_, relative, flags | O_CLOEXEC);
    }
    // A way without links needs no judging; one with links is walked a link at a time.
    if (fd >= 0 || (errno != ELOOP && !unanswered && errno != EXDEV)) return static_cast<int>(fd);
    TrustedPath resolved(fd_, path_, relative, links_);
    if (!resolved.ok()) {
        if (refusal != nullptr) *refusal = resolved.refusalReason();
        errno = resolved.refusal().empty() ? resolved.error() : EPERM;
        return -1;
    }
    return ::openat(resolved.folder(), resolved.name().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
}

int WalkRoot::lookBelow(const std::string& path, struct stat& info, const char** refusal) const {
    int fd = openBelow(path, O_PATH | O_NOFOLLOW, refusal);
    if (fd < 0) return -1;
    int result = ::fstat(fd, &info);
    int error = errno;
    ::close(fd);
    errno = error;
    return result;
}

}  // namespace kq

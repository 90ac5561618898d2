#include "tools/kqtagreport/OutputFileSystem.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

#include "common/TrustedPath.h"

namespace kq::audit {

namespace outputfile {

// The output's folder held by descriptor, the name in it, and what the name was when looked at.
struct Place {
    explicit Place(const std::string& path) : target(path, LinkTrust::kCallersOwn) {}
    TrustedPath target;
    bool inPlace = false;
};

void PlaceDeleter::operator()(Place* place) const noexcept { delete place; }

namespace {

[[noreturn]] void fail(int error) { throw std::system_error(error, std::generic_category()); }

}  // namespace

std::unique_ptr<Place, PlaceDeleter> lookAt(const std::string& path) {
    std::unique_ptr<Place, PlaceDeleter> place(new Place(path));
    const TrustedPath& target = place->target;
    if (!target.refusal().empty()) throw OutputRefused(target.refusal());
    if (target.error() != 0) fail(target.error());
    mode_t mode = target.status().st_mode;
    struct statfs system {};
    if (mode == 0 && ::fstatfs(target.folder(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC) {
        // /proc/self/fd/1 and the like, read as a link: a pipe or socket there has no name to open.
        throw OutputRefused(
            "leads to a pipe or socket, which has no name to write to (-o - writes to standard output)");
    }
    if (S_ISFIFO(mode) || S_ISCHR(mode)) {
        place->inPlace = true;
    } else if (mode != 0 && !S_ISREG(mode)) {
        throw OutputRefused(std::string(S_ISDIR(mode)    ? "a folder"
                                        : S_ISSOCK(mode) ? "a socket"
                                        : S_ISBLK(mode)  ? "a block device"
                                                         : "not a file") +
                            ": the output is written to a regular file, a FIFO or a character device");
    }
    return place;
}

bool writtenInPlace(const Place& place) { return place.inPlace; }

std::string nameOf(const Place& place) { return place.target.name(); }

int openInPlace(const Place& place) {
    const TrustedPath& target = place.target;
    // No O_TRUNC and no link followed: if a regular file was put at the name since it was looked
    // at, the check below refuses it before a byte is written.
    int fd = ::openat(target.folder(), target.name().c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    struct stat opened {};
    const struct stat& seen = target.status();
    if (::fstat(fd, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
        ::close(fd);
        throw OutputRefused("changed while it was opened");
    }
    return fd;
}

int createBeside(const Place& place, const std::string& name) {
    int fd = ::openat(place.target.folder(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) fail(errno);
    return fd;
}

void removeBeside(const Place& place, const std::string& name) noexcept {
    ::unlinkat(place.target.folder(), name.c_str(), 0);
}

bool writeSome(int fd, const char* data, std::size_t size, bool standardOutput, std::size_t& written) {
    for (;;) {
        ssize_t wrote = ::write(fd, data, size);
        if (wrote >= 0) {
            written = static_cast<std::size_t>(wrote);
            return true;
        }
        if (errno == EINTR) continue;
        if (errno == EPIPE && standardOutput) return false;
        fail(errno);
    }
}

void finish(const Place& place, int fd, const std::string& temporary) {
    // A FIFO or a device has nothing to make durable, and fsync refuses it.
    if (!temporary.empty() && ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        fail(error);
    }
    const TrustedPath& target = place.target;
    if (::close(fd) != 0 || (!temporary.empty() && ::renameat(target.folder(), temporary.c_str(), target.folder(),
                                                              target.name().c_str()) != 0)) {
        fail(errno);
    }
}

}  // namespace outputfile

std::optional<std::size_t> inputNamedBy(const std::string& path, const std::vector<int>& inputs) {
    if (path.empty() || path == "-") return std::nullopt;
    // The name is looked at once, before anything is written; the output replaces it by rename,
    // so even a swap after this check cannot make the run write into an input.
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return std::nullopt;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        struct stat input {};
        if (::fstat(inputs[i], &input) == 0 && input.st_dev == target.st_dev && input.st_ino == target.st_ino) return i;
    }
    return std::nullopt;
}

}  // namespace kq::audit

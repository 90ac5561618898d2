#include "tools/kqtagreport/OutputFile.h"

#include "common/TrustedPath.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <linux/magic.h>
#include <random>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <system_error>
#include <unistd.h>

namespace kq::audit {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;

std::string uniqueSuffix() {
    std::random_device random;
    char text[24];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path == "-" ? "" : path) {
    buffer_.reserve(kBufferSize);
    if (path_.empty()) return;
    target_ = std::make_unique<TrustedPath>(path_, LinkTrust::kCallersOwn);
    if (!target_->refusal().empty()) throw OutputRefused(target_->refusal());
    if (target_->error() != 0) throw std::system_error(target_->error(), std::generic_category());
    mode_t mode = target_->status().st_mode;
    struct statfs system {};
    if (mode == 0 && ::fstatfs(target_->folder(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC) {
        // /proc/self/fd/1 and the like, read as a link: a pipe or socket there has no name to open.
        throw OutputRefused(
            "leads to a pipe or socket, which has no name to write to (-o - writes to standard output)");
    }
    if (mode == 0 || S_ISREG(mode)) {
        openTemporary();
    } else if (S_ISFIFO(mode) || S_ISCHR(mode)) {
        openInPlace();
    } else {
        throw OutputRefused(std::string(S_ISDIR(mode)    ? "a folder"
                                        : S_ISSOCK(mode) ? "a socket"
                                        : S_ISBLK(mode)  ? "a block device"
                                                         : "not a file") +
                            ": the output is written to a regular file, a FIFO or a character device");
    }
}

void OutputFile::openTemporary() {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "." + target_->name() + "." + uniqueSuffix() + ".tmp";
        fd_ = ::openat(target_->folder(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            temporary_ = name;
            return;
        }
        if (errno != EEXIST) break;
    }
    int error = errno;
    fd_ = -1;
    throw std::system_error(error, std::generic_category());
}

void OutputFile::openInPlace() {
    // No O_TRUNC and no link followed: if a regular file was put at the name since it was looked
    // at, the check below refuses it before a byte is written.
    fd_ = ::openat(target_->folder(), target_->name().c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        int error = errno;
        fd_ = -1;
        throw std::system_error(error, std::generic_category());
    }
    struct stat opened {};
    const struct stat& seen = target_->status();
    if (::fstat(fd_, &opened) != 0 || opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino ||
        (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
        ::close(fd_);
        fd_ = -1;
        throw OutputRefused("changed while it was opened");
    }
}

OutputFile::~OutputFile() {
    if (path_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlinkat(target_->folder(), temporary_.c_str(), 0);
}

void OutputFile::flushBuffer() {
    std::size_t done = 0;
    while (done < buffer_.size() && !pipeClosed_) {
        ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && errno == EPIPE && path_.empty()) {
            pipeClosed_ = true;
            break;
        }
        if (wrote < 0) throw std::system_error(errno, std::generic_category());
        done += static_cast<std::size_t>(wrote);
    }
    buffer_.clear();
}

void OutputFile::write(std::string_view text) {
    if (pipeClosed_) return;
    if (buffer_.size() + text.size() > kBufferSize) flushBuffer();
    if (text.size() > kBufferSize) {
        buffer_.assign(text);
        flushBuffer();
        return;
    }
    buffer_.append(text);
}

void OutputFile::commit() {
    flushBuffer();
    if (path_.empty()) {
        committed_ = true;
        return;
    }
    // A FIFO or a device has nothing to make durable, and fsync refuses it.
    if (!temporary_.empty() && ::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category());
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || (!temporary_.empty() && ::renameat(target_->folder(), temporary_.c_str(), target_->folder(),
                                                          target_->name().c_str()) != 0)) {
        int error = errno;
        throw std::system_error(error, std::generic_category());
    }
    committed_ = true;
}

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

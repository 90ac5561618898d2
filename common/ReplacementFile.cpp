#include "common/ReplacementFile.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/HResult.h"

namespace kq {

namespace {

[[noreturn]] void throwStep(int error, const std::string& step, const std::filesystem::path& path) {
    throw IOException(
        std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), step + " [" + path.string() + "]", error));
}

std::string uniqueSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += kAlphabet[device() % (sizeof kAlphabet - 1)];
    return suffix;
}

}  // namespace

int FileSystemOps::createExclusive(const std::string& path, int& fd) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    return fd < 0 ? -1 : 0;
}
ssize_t FileSystemOps::write(int fd, const void* buffer, std::size_t count) { return ::write(fd, buffer, count); }
int FileSystemOps::sync(int fd) { return ::fsync(fd); }
int FileSystemOps::copyPermissions(int fd, mode_t mode, uid_t owner, gid_t group) {
    if (::fchmod(fd, mode) != 0) return -1;
    // Only a privileged process may give a file away; an ordinary user keeps its own ownership.
    if (::fchown(fd, owner, group) != 0 && errno != EPERM) return -1;
    return 0;
}
int FileSystemOps::close(int fd) { return ::close(fd); }
int FileSystemOps::rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int FileSystemOps::unlink(const std::string& path) { return ::unlink(path.c_str()); }

FileSystemOps& FileSystemOps::system() {
    static FileSystemOps instance;
    return instance;
}

namespace {
thread_local FileSystemOps* overridden = nullptr;
}

FileSystemOps& FileSystemOps::current() { return overridden ? *overridden : system(); }

ScopedFileSystemOps::ScopedFileSystemOps(FileSystemOps& ops) : previous_(overridden) { overridden = &ops; }

ScopedFileSystemOps::~ScopedFileSystemOps() { overridden = previous_; }

ReplacementFile::ReplacementFile(const std::filesystem::path& original, FileSystemOps& ops) : ops_(ops) {
    std::error_code ec;
    target_ = std::filesystem::canonical(original, ec);
    if (ec) throwStep(ec.value(), "resolving path", original);
    std::filesystem::path directory = target_.parent_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = directory / ("." + target_.filename().string() + ".kqv" + uniqueSuffix() + ".tmp");
        if (ops_.createExclusive(temporary_.string(), fd_) == 0) return;
        if (errno != EEXIST) break;
    }
    int error = errno;
    temporary_.clear();
    fd_ = -1;
    throwStep(error, "creating temporary file", directory);
}

ReplacementFile::~ReplacementFile() {
    if (!committed_) discard();
}

void ReplacementFile::discard() noexcept {
    if (fd_ >= 0) ops_.close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ops_.unlink(temporary_.string());
}

void ReplacementFile::write(const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        ssize_t done = ops_.write(fd_, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            throwStep(errno, "writing", temporary_);
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

void ReplacementFile::commit() {
    struct stat original {};
    if (::stat(target_.c_str(), &original) != 0) throwStep(errno, "reading permissions", target_);
    if (ops_.sync(fd_) != 0) throwStep(errno, "flushing", temporary_);
    if (ops_.copyPermissions(fd_, original.st_mode & 07777, original.st_uid, original.st_gid) != 0) {
        throwStep(errno, "copying permissions", temporary_);
    }
    int fd = fd_;
    fd_ = -1;
    if (ops_.close(fd) != 0) throwStep(errno, "closing", temporary_);
    if (ops_.rename(temporary_.string(), target_.string()) != 0) throwStep(errno, "renaming", target_);
    committed_ = true;
    // Make the rename itself durable; a failure here cannot undo it, so it is not reported.
    int directory = ::open(target_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

}  // namespace kq

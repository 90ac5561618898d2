#include "common/TempFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/FileSystemOps.h"
#include "common/HResult.h"

namespace kq {

namespace {

// The innermost ScopedTempFolder of this thread, or null.
thread_local const ScopedTempFolder* threadFolder = nullptr;

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the "kqv*.tmp" files of the folder that no live run holds locked. Once per process:
// it lists the whole folder, and only runs that found no nameless files leave such files.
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

std::filesystem::path temporaryDirectory() {
    const ScopedTempFolder* scope = threadFolder;
    if (scope && !scope->path().empty()) return scope->path();
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) throwCreationFailure(ec.value());
    return directory;
}

// A file without a name in the directory; -1 where the file system (or /proc) has none.
int createUnnamed(const std::filesystem::path& directory) {
    if (::access("/proc/self/fd", X_OK) != 0) return -1;
    int folder = ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throwCreationFailure(errno);
    int fd = -1;
    int result = FileSystemOps::current().createUnnamed(folder, fd);
    int error = errno;
    ::close(folder);
    if (result == 0) return fd;
    if (error != EOPNOTSUPP && error != EISDIR && error != EINVAL) throwCreationFailure(error);
    return -1;
}

}  // namespace

TempFile::TempFile(bool create) {
    if (!create) return;
    const ScopedTempFolder* scope = threadFolder;
    if (scope && scope->holding_ == ScopedTempFolder::Holding::kSmallInMemory) {
        held_.emplace();
        return;
    }
    writeOut();
}

TempFile::~TempFile() {
    if (named_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path TempFile::path() const {
    if (held_) writeOut();
    return path_;
}

void TempFile::writeOut() const {
    std::filesystem::path directory = temporaryDirectory();
    int fd = createUnnamed(directory);
    std::filesystem::path created;
    bool named = fd < 0;
    std::unique_ptr<stop::Deferral> deferral;
    if (fd >= 0) {
        created = descriptorPath(fd);
    } else {
        deferral = std::make_unique<stop::Deferral>();
        removeAbandoned(directory);
        for (int attempt = 0; fd < 0; ++attempt) {
            std::string pattern = (directory / "kqvXXXXXX.tmp").string();
            int made = ::mkstemps(pattern.data(), 4);
            if (made < 0) throwCreationFailure(errno);
            // Another run's sweep may have taken the name between the create and the lock.
            struct stat info {};
            struct stat namedInfo {};
            if (lockTemporary(made) && ::fstat(made, &info) == 0 && ::stat(pattern.c_str(), &namedInfo) == 0 &&
                sameFile(info, namedInfo)) {
                fd = made;
                created = pattern;
            } else {
                ::close(made);
                if (attempt >= 100) throwCreationFailure(EEXIST);
            }
        }
    }
    if (held_) {
        try {
            FileOutputStream output(created, false);
            output.write(held_->data(), held_->size());
            output.flush();
        } catch (...) {
            if (named) ::unlink(created.c_str());
            ::close(fd);
            rethrowAsTempFileFailure();
        }
    }
    path_ = std::move(created);
    fd_ = fd;
    named_ = named;
    deferral_ = std::move(deferral);
    held_.reset();
}

void rethrowAsTempFileFailure() {
    try {
        throw;
    } catch (const TempFileCreationException&) {
        throw;
    } catch (const IOException& failure) {
        int error = failure.detail() ? failure.detail()->systemErrno() : 0;
        throwCreationFailure(error != 0 ? error : EIO);
    }
}

ScopedTempFolder::ScopedTempFolder(Holding holding) : previous_(threadFolder), holding_(holding) {
    threadFolder = this;
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    try {
        if (int probe = createUnnamed(directory); probe >= 0) {
            ::close(probe);
            return;
        }
    } catch (const TempFileCreationException&) {
        return;
    }
    deferral_.emplace();
    std::string pattern = (directory / "kqvXXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    } else {
        deferral_.reset();
    }
}

ScopedTempFolder::~ScopedTempFolder() {
    threadFolder = previous_;
    if (path_.empty()) return;
    // Every TempFile of the thread is gone by now unless one outlived this object; its file
    // goes with the folder rather than stay behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kq

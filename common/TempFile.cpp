#include "common/TempFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/FileSystemOps.h"
#include "common/HResult.h"
#include "common/SystemFiles.h"
#include "common/detail/TempFileSystem.h"

namespace kq {

namespace {

// The innermost ScopedTempFolder of this thread, or null.
thread_local const ScopedTempFolder* threadFolder = nullptr;

// Tries at a free name before the creation fails as "exists".
constexpr unsigned kMaxAttempts = 100;

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

// The system's temporary folder (TMPDIR on POSIX; TMP, TEMP, then the user's own on Windows),
// or the thread's folder.
std::filesystem::path temporaryDirectory() {
    const ScopedTempFolder* scope = threadFolder;
    if (scope && !scope->path().empty()) return scope->path();
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) throwCreationFailure(ec.value());
    return directory;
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

TempFile::~TempFile() { tempfile::remove(fd_, path_, named_); }

std::filesystem::path TempFile::path() const {
    if (held_) writeOut();
    return path_;
}

void TempFile::writeOut() const {
    std::filesystem::path directory = temporaryDirectory();
    int error = 0;
    int fd = tempfile::createUnnamed(directory, error);
    if (fd < 0 && error != 0) throwCreationFailure(error);
    std::filesystem::path created;
    bool named = fd < 0;
    std::unique_ptr<stop::Deferral> deferral;
    if (!named) {
        created = descriptorPath(fd);
    } else {
        // A stop waits until the name is gone again.
        deferral = std::make_unique<stop::Deferral>();
        tempfile::removeAbandoned(directory);
        for (unsigned attempt = 0; fd < 0; ++attempt) {
            switch (tempfile::createNamed(directory, attempt, fd, created, error)) {
                case tempfile::Attempt::kMade: break;
                case tempfile::Attempt::kTaken:
                    if (attempt >= kMaxAttempts) throwCreationFailure(EEXIST);
                    break;
                case tempfile::Attempt::kFailed: throwCreationFailure(error);
            }
        }
    }
    if (held_) {
        try {
            FileOutputStream output(created, false);
            output.write(held_->data(), held_->size());
            output.flush();
        } catch (...) {
            tempfile::remove(fd, created, named);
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
    // Files without a name never touch the folder; where they cannot be made, none is made here.
    int error = 0;
    if (int probe = tempfile::createUnnamed(directory, error); probe >= 0) {
        closeDescriptor(probe);
        return;
    }
    if (error != 0) return;
    deferral_.emplace();
    path_ = tempfile::createFolder(directory);
    if (path_.empty()) deferral_.reset();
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

#include "common/TempFile.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/HResult.h"

namespace kq {

namespace {

// The innermost ScopedTempFolder of this thread, or null.
thread_local const ScopedTempFolder* threadFolder = nullptr;

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

std::filesystem::path createFile() {
    std::filesystem::path directory;
    const ScopedTempFolder* scope = threadFolder;
    if (scope && !scope->path().empty()) {
        directory = scope->path();
    } else {
        std::error_code ec;
        directory = std::filesystem::temp_directory_path(ec);
        if (ec) throwCreationFailure(ec.value());
    }
    std::string pattern = (directory / "kqvXXXXXX.tmp").string();
    int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) throwCreationFailure(errno);
    ::close(fd);
    return pattern;
}

}  // namespace

TempFile::TempFile(bool create) {
    if (!create) return;
    const ScopedTempFolder* scope = threadFolder;
    if (scope && scope->holding_ == ScopedTempFolder::Holding::kSmallInMemory) {
        held_.emplace();
        return;
    }
    path_ = createFile();
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::filesystem::path TempFile::path() const {
    if (held_) writeOut();
    return path_;
}

void TempFile::writeOut() const {
    std::filesystem::path created = createFile();
    try {
        FileOutputStream output(created, false);
        output.write(held_->data(), held_->size());
        output.flush();
    } catch (...) {
        ::unlink(created.c_str());
        throw;
    }
    path_ = std::move(created);
    held_.reset();
}

ScopedTempFolder::ScopedTempFolder(Holding holding) : previous_(threadFolder), holding_(holding) {
    threadFolder = this;
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (directory / "kqvXXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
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

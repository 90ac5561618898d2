#include "common/TempFile.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unistd.h>

#include "common/Exception.h"
#include "common/HResult.h"

namespace kq {

namespace {

// The folder a ScopedTempFolder gave this thread, or null for the temporary directory.
thread_local const std::filesystem::path* threadFolder = nullptr;

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

}  // namespace

TempFile::TempFile(bool create) {
    if (!create) return;
    std::filesystem::path directory;
    if (threadFolder) {
        directory = *threadFolder;
    } else {
        std::error_code ec;
        directory = std::filesystem::temp_directory_path(ec);
        if (ec) throwCreationFailure(ec.value());
    }
    std::string pattern = (directory / "kqvXXXXXX.tmp").string();
    int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) throwCreationFailure(errno);
    ::close(fd);
    path_ = pattern;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

ScopedTempFolder::ScopedTempFolder() : previous_(threadFolder) {
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    std::string pattern = (directory / "kqvXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    threadFolder = &path_;
}

ScopedTempFolder::~ScopedTempFolder() {
    if (path_.empty()) return;
    threadFolder = previous_;
    // Every TempFile of the thread is gone by now unless one outlived this object; its file
    // goes with the folder rather than stay behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kq

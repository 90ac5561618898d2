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

[[noreturn]] void throwCreationFailure(int error) {
    throw TempFileCreationException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "", error));
}

}  // namespace

TempFile::TempFile(bool create) {
    if (!create) return;
    std::error_code ec;
    std::filesystem::path directory = std::filesystem::temp_directory_path(ec);
    if (ec) throwCreationFailure(ec.value());
    std::string pattern = (directory / "kqvXXXXXX.tmp").string();
    int fd = mkstemps(pattern.data(), 4);
    if (fd < 0) throwCreationFailure(errno);
    ::close(fd);
    path_ = pattern;
}

TempFile::~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

}  // namespace kq

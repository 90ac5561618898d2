#include "tools/kqtagreport/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kq::reportgen {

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
    std::size_t slash = path_.rfind('/');
    std::string directory = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary_ = directory;
        temporary_ += "." + name + ".";
        temporary_ += uniqueSuffix();
        temporary_ += ".tmp";
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0) return;
        if (errno != EEXIST) break;
    }
    int error = errno;
    temporary_.clear();
    fd_ = -1;
    throw std::system_error(error, std::generic_category());
}

OutputFile::~OutputFile() {
    if (path_.empty()) return;
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !temporary_.empty()) ::unlink(temporary_.c_str());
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
    if (::fsync(fd_) != 0) throw std::system_error(errno, std::generic_category());
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0 || ::rename(temporary_.c_str(), path_.c_str()) != 0) {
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

}  // namespace kq::reportgen

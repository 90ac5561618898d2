/*
 * Buffers output and sends it to standard output, straight into a FIFO or device, or into a
 * temporary file that takes the output's name at the end. The constructor picks the way and opens
 * the descriptor, write() fills the buffer, and commit() flushes and finishes. Without commit()
 * the text still buffered is lost and the destructor removes the temporary file.
 */
#include "tools/kqtagreport/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <random>
#include <system_error>

#include "common/SystemFiles.h"
#include "tools/kqtagreport/OutputFileSystem.h"

namespace kq::audit {

namespace {

constexpr std::size_t kBufferSize = 256 * 1024;
// Tries at a free temporary name before the output fails as "exists".
constexpr int kMaxAttempts = 100;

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
    place_ = outputfile::lookAt(path_);
    if (outputfile::writtenInPlace(*place_)) {
        fd_ = outputfile::openInPlace(*place_);
        return;
    }
    // Hidden beside the output, so that the rename that replaces it stays in one folder.
    std::string name = outputfile::nameOf(*place_);
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
        std::string candidate = "." + name + "." + uniqueSuffix() + ".tmp";
        int fd = outputfile::createBeside(*place_, candidate);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = candidate;
            return;
        }
    }
    fd_ = -1;
    throw std::system_error(EEXIST, std::generic_category());
}

OutputFile::~OutputFile() {
    // Standard output is not this object's to close.
    if (path_.empty()) return;
    if (fd_ >= 0) closeDescriptor(fd_);
    if (!committed_ && !temporary_.empty()) outputfile::removeBeside(*place_, temporary_);
}

void OutputFile::flushBuffer() {
    std::size_t done = 0;
    while (done < buffer_.size() && !pipeClosed_) {
        std::size_t wrote = 0;
        if (!outputfile::writeSome(fd_, buffer_.data() + done, buffer_.size() - done, path_.empty(), wrote)) {
            // The rest of the buffer is dropped, and later writes return at once.
            pipeClosed_ = true;
            break;
        }
        done += wrote;
    }
    buffer_.clear();
}

void OutputFile::write(std::string_view text) {
    if (pipeClosed_) return;
    // With 200 KiB buffered, 100 KiB more flushes first; a text over 256 KiB goes out at once.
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
    int fd = fd_;
    // finish() closes the descriptor even when it throws, so the destructor must not close it
    // again; committed_ is then still false and the temporary file is removed.
    fd_ = -1;
    outputfile::finish(*place_, fd, temporary_);
    committed_ = true;
}

}  // namespace kq::audit

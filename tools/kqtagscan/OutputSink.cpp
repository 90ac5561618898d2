/*
 * Gathers output in a buffer to save write calls. The first failed write takes state_ out of
 * kOpen, and later text is then dropped.
 */
#include "tools/kqtagscan/OutputSink.h"

#include <cerrno>
#include <unistd.h>

namespace kq::scan {

OutputSink::OutputSink(int fd, std::size_t bufferSize) : fd_(fd), bufferSize_(bufferSize) {
    buffer_.reserve(bufferSize_);
}

OutputSink::~OutputSink() { flush(); }

void OutputSink::write(std::string_view text) {
    if (state_ != State::kOpen) return;
    if (buffer_.size() + text.size() > bufferSize_) {
        // Flushing first keeps the order. With a buffer of 100 holding 80, a text of 30 is then
        // buffered, while one of 100 is written directly.
        flush();
        if (text.size() >= bufferSize_) {
            writeAll(text);
            return;
        }
    }
    buffer_.append(text);
}

void OutputSink::flush() {
    if (buffer_.empty()) return;
    writeAll(buffer_);
    buffer_.clear();
}

void OutputSink::writeAll(std::string_view text) {
    while (state_ == State::kOpen && !text.empty()) {
        ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            state_ = errno == EPIPE ? State::kClosedPipe : State::kFailed;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace kq::scan

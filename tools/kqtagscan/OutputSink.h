#pragma once

#include <string>
#include <string_view>

namespace kq::scan {

// Buffered writes to a file descriptor that remember why they stopped: a closed pipe is told
// apart from other write failures so that the former can end the run quietly.
class OutputSink {
public:
    enum class State { kOpen, kClosedPipe, kFailed };

    explicit OutputSink(int fd = 1, std::size_t bufferSize = 64 * 1024);
    ~OutputSink();
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    void write(std::string_view text);
    void flush();

    State state() const { return state_; }
    int error() const { return error_; }

private:
    void writeAll(std::string_view text);

    int fd_;
    std::size_t bufferSize_;
    std::string buffer_;
    State state_ = State::kOpen;
    int error_ = 0;
};

}  // namespace kq::scan

/*
 * Hands out a descriptor's bytes through one buffer, where the unread ones lie between start_ and
 * end_. readLine and readBytes take from that window and call fill when it is empty. They share
 * the position, so a caller can switch between lines and counted bytes at any point of the input.
 * Once read reports the end, atEnd_ stays set and the descriptor is not read again.
 */
#include "tools/kqtagreport/ByteReader.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace kq::audit {

ByteReader::ByteReader(int fd, std::size_t bufferSize) : fd_(fd), buffer_(bufferSize) {}

bool ByteReader::fill() {
    if (atEnd_) return false;
    if (start_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    if (end_ == buffer_.size()) return true;
    for (;;) {
        ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category());
        if (got == 0) {
            atEnd_ = true;
            return false;
        }
        end_ += static_cast<std::size_t>(got);
        return true;
    }
}

ByteReader::Got ByteReader::readLine(std::string& line, std::size_t maxBytes) {
    line.clear();
    bool tooLong = false;
    for (;;) {
        const char* from = buffer_.data() + start_;
        const void* found = std::memchr(from, '\n', end_ - start_);
        std::size_t take = found ? static_cast<const char*>(found) - from : end_ - start_;
        // An overlong line is still consumed up to its '\n', so the next call starts on the line
        // after it. With maxBytes 10, pieces of 6 and 5 bytes drop the 6 already kept.
        if (!tooLong && line.size() + take > maxBytes) {
            tooLong = true;
            line.clear();
        }
        if (!tooLong) line.append(from, take);
        start_ += take;
        if (found) {
            ++start_;
            return tooLong ? Got::kTooLong : Got::kLine;
        }
        if (!fill()) {
            if (tooLong) return Got::kTooLong;
            return line.empty() ? Got::kEnd : Got::kLastLineCut;
        }
    }
}

bool ByteReader::readBytes(std::size_t count, std::string& bytes) {
    bytes.clear();
    while (bytes.size() < count) {
        if (start_ == end_ && !fill()) return false;
        std::size_t take = std::min(count - bytes.size(), end_ - start_);
        bytes.append(buffer_.data() + start_, take);
        start_ += take;
    }
    return true;
}

}  // namespace kq::audit

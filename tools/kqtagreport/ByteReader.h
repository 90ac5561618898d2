#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kq::audit {

// Buffered reads of a file descriptor by lines and by counted bytes, one part at a time, so that
// a part of any size costs the buffer and the longest line only.
class ByteReader {
public:
    explicit ByteReader(int fd, std::size_t bufferSize = 256 * 1024);
    ByteReader(const ByteReader&) = delete;
    ByteReader& operator=(const ByteReader&) = delete;

    enum class Got { kLine, kLastLineCut, kEnd, kTooLong };
    // A line without its '\n'. kLastLineCut: the input ended inside it; kTooLong: longer than
    // maxBytes, nothing kept. Read errors throw std::system_error.
    Got readLine(std::string& line, std::size_t maxBytes);
    // Exactly `count` bytes, false when the input ends first.
    bool readBytes(std::size_t count, std::string& bytes);

private:
    bool fill();

    int fd_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

}  // namespace kq::audit

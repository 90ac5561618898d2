#pragma once

#include <cstddef>
#include <cstdint>

namespace kq {

enum SeekOrigin : int { SeekFromStart = 0, SeekFromCurrent = 1, SeekFromEnd = 2 };

// A source of bytes. The base operations are the slow, always-correct forms;
// implementations override what they can do better.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual void close() {}
    virtual void open() {}
    // Reads up to count bytes; returns how many were read (fewer only at the end).
    virtual std::size_t read(void* buffer, std::size_t count);
    // The next byte (0 to 255), or -1 at the end.
    virtual int readByte() = 0;
    // Throws SeekNotSupportedException unless the stream can seek.
    virtual void seek(int64_t offset, int origin);
    // Skips up to count bytes; returns how many were skipped.
    virtual uint64_t skip(uint64_t count);
    virtual int64_t tell() = 0;
};

// Forwards to a stream owned by the caller.
class InputStreamDecorator : public InputStream {
public:
    explicit InputStreamDecorator(InputStream& inner) : inner_(inner) {}
    std::size_t read(void* buffer, std::size_t count) override { return inner_.read(buffer, count); }
    int readByte() override { return inner_.readByte(); }
    void seek(int64_t offset, int origin) override { inner_.seek(offset, origin); }
    int64_t tell() override { return inner_.tell(); }

protected:
    InputStream& inner() { return inner_; }

private:
    InputStream& inner_;
};

// Turns a premature end of data into UnexpectedEOFException.
class NoEOFInputStream final : public InputStreamDecorator {
public:
    using InputStreamDecorator::InputStreamDecorator;
    std::size_t read(void* buffer, std::size_t count) override;
    int readByte() override;
    uint64_t skip(uint64_t count) override;
};

}  // namespace kq

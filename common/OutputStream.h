#pragma once

#include <cstddef>

namespace kq {

class OutputStream {
public:
    virtual ~OutputStream() = default;
    virtual void flush() {}
    // Returns the byte written.
    virtual int writeByte(int value) = 0;
    // Writes all count bytes or throws; returns count.
    virtual std::size_t write(const void* buffer, std::size_t count);
};

}  // namespace kq

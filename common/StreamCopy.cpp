/*
 * Moves bytes from one stream to another until a read falls short of the buffer.
 */
#include "common/StreamCopy.h"

namespace kq {

int64_t copyStream(InputStream& input, OutputStream& output) {
    constexpr std::size_t kBufferSize = 8192;
    unsigned char buffer[kBufferSize];
    int64_t total = 0;
    std::size_t got = 0;
    // For exactly 8192 bytes, a second read returning 0 ends it.
    do {
        got = input.read(buffer, kBufferSize);
        if (got > 0) output.write(buffer, got);
        total += static_cast<int64_t>(got);
    } while (got == kBufferSize);
    return total;
}

}  // namespace kq

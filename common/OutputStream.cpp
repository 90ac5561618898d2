/*
 * Sends a block through writeByte() in order; an exception midway leaves earlier bytes written.
 */
#include "common/OutputStream.h"

namespace kq {

std::size_t OutputStream::write(const void* buffer, std::size_t count) {
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    for (std::size_t i = 0; i < count; ++i) writeByte(bytes[i]);
    return count;
}

}  // namespace kq

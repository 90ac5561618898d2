/*
 * Serves reads from the caller's buffer by advancing one position, which must not pass the size:
 * the unsigned size_ - position_ would wrap.
 */
#include "common/MemoryInputStream.h"

#include <algorithm>
#include <cstring>

#include "common/Exception.h"

namespace kq {

std::size_t MemoryInputStream::read(void* buffer, std::size_t count) {
    std::size_t n = std::min(count, size_ - position_);
    // memcpy needs valid pointers even for zero bytes, so an empty read skips it.
    if (n > 0) std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    return n;
}

int MemoryInputStream::readByte() {
    if (position_ >= size_) return -1;
    return data_[position_++];
}

// With size 10 and position 4, offset 6 from the current position lands on the end and is
// accepted; 7 throws.
void MemoryInputStream::seek(int64_t offset, int origin) {
    int64_t base = 0;
    if (origin == SeekFromCurrent) base = static_cast<int64_t>(position_);
    else if (origin == SeekFromEnd) base = static_cast<int64_t>(size_);
    else if (origin != SeekFromStart) offset = 0;
    // A target before the start or past the end is refused and the position kept.
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > static_cast<int64_t>(size_) - base)) {
        throw IOException(Exception::text("Error setting the seek pointer"));
    }
    position_ = static_cast<std::size_t>(base + offset);
}

}  // namespace kq

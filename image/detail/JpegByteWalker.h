#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/InputStream.h"

namespace kq::image::detail {

// Reads a stream forwards in blocks, for a walk over a JPEG's markers.
class JpegByteWalker {
public:
    explicit JpegByteWalker(InputStream& stream) : stream_(stream) {}
    // The next byte, or -1 at the end.
    int next() { return fill() ? buffer_[at_++] : -1; }
    int next16() {
        int high = next();
        int low = next();
        return high < 0 || low < 0 ? -1 : (high << 8) | low;
    }
    bool skip(std::size_t count) {
        while (count > 0) {
            if (!fill()) return false;
            std::size_t here = std::min(count, end_ - at_);
            at_ += here;
            count -= here;
        }
        return true;
    }
    // Consumes bytes up to and including the next 0xFF; false at the end.
    bool passNextFF() {
        while (fill()) {
            const void* found = std::memchr(buffer_ + at_, 0xFF, end_ - at_);
            if (found != nullptr) {
                at_ = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - buffer_) + 1;
                return true;
            }
            at_ = end_;
        }
        return false;
    }

private:
    bool fill() {
        if (at_ < end_) return true;
        end_ = stream_.read(buffer_, sizeof buffer_);
        at_ = 0;
        return end_ > 0;
    }

    InputStream& stream_;
    unsigned char buffer_[64 * 1024];
    std::size_t at_ = 0;
    std::size_t end_ = 0;
};

}  // namespace kq::image::detail

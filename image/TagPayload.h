#pragma once

#include <cstdint>
#include <vector>

#include "image/TagCodec.h"

namespace kq::image {

// The optimizer's tag bytes of an image (JPEG tag segment, PNG tag chunk).
// Its bytes as image/TagCodec.h lays them out.
class TagPayload {
public:
    void clear() { bytes_.clear(); }
    // Replaces the payload with a copy of size bytes; size 0 empties it.
    void assign(const uint8_t* bytes, uint32_t size);

    // Null when empty.
    const uint8_t* bytes() const { return bytes_.empty() ? nullptr : bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    bool empty() const { return bytes_.empty(); }

    bool hasFlag(uint8_t mask) const { return !bytes_.empty() && (bytes_[0] & mask) != 0; }
    bool isOptimized() const { return hasFlag(tag::kOptimizedBit); }
    int jpegQuality() const { return bytes_.empty() ? 0 : bytes_[0] >> tag::kQualityShift; }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace kq::image

#pragma once

#include <cstdint>
#include <memory>

namespace kq::image {

// A kept copy of one saved JPEG marker segment (APP1 Exif, APP2 FlashPix, APP13).
// Copies share the bytes.
struct MetadataSegment {
    int marker = 0;       // 0xE1, 0xE2 or 0xED
    uint32_t length = 0;  // data bytes, without the length field
    std::shared_ptr<const uint8_t[]> data;
};

}  // namespace kq::image

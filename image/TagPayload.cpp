/*
 * Copies tag bytes into the payload, taking null or size zero as empty.
 */
#include "image/TagPayload.h"

namespace kq::image {

void TagPayload::assign(const uint8_t* bytes, uint32_t size) {
    if (size == 0 || bytes == nullptr) {
        bytes_.clear();
        return;
    }
    bytes_.assign(bytes, bytes + size);
}

}  // namespace kq::image

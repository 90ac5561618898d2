// The JPEG loader on any bytes, with the tag scan: it either fails with its message or
// delivers a consistent image.
#include <cstdint>

#include "ImageInvariants.h"
#include "common/MemoryInputStream.h"
#include "image/DecoderMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::MemoryInputStream stream(data, size);
    try {
        kq::FastImage image(stream, kq::DecodeJPEG, false);
        kq::fuzz::checkDecodedImage(image);
    } catch (const kq::DecoderMessage&) {}
    return 0;
}

// Our own BMP reader on any bytes, in both 32-bit modes: a clean refusal or a consistent image.
#include <cstdint>

#include "ImageInvariants.h"
#include "common/MemoryInputStream.h"
#include "image/DecoderMessage.h"
#include "image/all/AllDecoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int32_t mode : {kq::image::DecodeBMP, kq::image::DecodeBMPWithAlpha}) {
        kq::MemoryInputStream stream(data, size);
        try {
            kq::image::FastImage image(stream, mode, kq::image::decoders::kAll, false);
            kq::fuzz::checkDecodedImage(image);
        } catch (const kq::image::DecoderMessage&) {}
    }
    return 0;
}

// The TIFF codec on any bytes: "TIFF read failed" or a consistent image, and no temporary file
// left behind either way.
#include <cstdint>

#include <tiffio.h>

#include "ImageInvariants.h"
#include "common/MemoryInputStream.h"
#include "image/DecoderMessage.h"
#include "image/all/AllDecoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // libtiff's diagnostics would only slow the fuzzer down; the product keeps them.
    static const bool quiet = [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)quiet;
    kq::MemoryInputStream stream(data, size);
    try {
        kq::image::FastImage image(stream, kq::image::DecodeTIFF, kq::image::decoders::kAll, false);
        kq::fuzz::checkDecodedImage(image);
    } catch (const kq::image::DecoderMessage&) {}
    return 0;
}

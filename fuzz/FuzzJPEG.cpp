// The JPEG loader on any bytes, with the tag scan: it either fails with its message or
// delivers a consistent image, and the tag check that keeps no pixels reaches the same verdict.
// A file the marker walk calls well formed but unsupported never decodes.
#include <cstdint>

#include "ImageInvariants.h"
#include "JpegVerdicts.h"
#include "image/UnsupportedJpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string decoded = kq::fuzz::decoderVerdict(data, size, kq::fuzz::checkDecodedImage);
    if (decoded != kq::fuzz::tagCheckVerdict(data, size)) __builtin_trap();
    kq::MemoryInputStream stream(data, size);
    if (kq::image::isUnsupportedJpeg(stream) && decoded.rfind("failed: ", 0) != 0) __builtin_trap();
    return 0;
}

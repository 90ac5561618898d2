/*
 * Maps a pixel format to its bytes per pixel; pixelBufferSize treats the 0 for formats without
 * pixels as a refusal.
 */
#include "image/PixelFormat.h"

namespace kq::image {

int32_t bytesPerPixel(PixelFormat format) {
    switch (format) {
        case PixelFormat::Grey: return 1;
        case PixelFormat::RGB: return 3;
        case PixelFormat::GreyAlpha:
        case PixelFormat::RGBAlpha:
        case PixelFormat::CMYK: return 4;
        case PixelFormat::Indexed: break;
    }
    return 0;
}

}  // namespace kq::image

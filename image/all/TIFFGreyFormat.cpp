/*
 * Accepts grey TIFFs and turns the RGBA raster into one byte a pixel, or four when the file has
 * alpha. supports() has to accept a file first, because the format it stores steers the copying
 * and the alpha handling that follow.
 */
#include "image/all/TIFFGreyFormat.h"

#include <tiffio.h>

namespace kq::image {

bool TIFFGreyFormat::supports(TIFF* tiff) {
    Layout layout = readLayout(tiff);
    if (!layout.hasSamplesPerPixel || !layout.hasPhotometric ||
        (layout.photometric != PHOTOMETRIC_MINISWHITE && layout.photometric != PHOTOMETRIC_MINISBLACK)) {
        return false;
    }
    // Both counts must agree: two samples whose extra one is not declared as alpha end in the last
    // branch and are refused.
    if (layout.samplesPerPixel == 1 && layout.extraSampleCount == 0) {
        pixelFormat_ = static_cast<int>(PixelFormat::Grey);
    } else if (layout.samplesPerPixel == 2 && layout.oneAlphaExtraSample) {
        pixelFormat_ = static_cast<int>(PixelFormat::GreyAlpha);
    } else {
        return false;
    }
    return true;
}

void TIFFGreyFormat::copyRaster(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                                uint8_t* pixels) const {
    if (pixelFormat_ == static_cast<int>(PixelFormat::GreyAlpha)) {
        copyRasterRGBA(width, height, stride, raster, pixels);
        return;
    }
    for (int32_t y = 0; y < height; ++y) {
        const uint32_t* from = raster + std::ptrdiff_t{y} * width;
        uint8_t* to = pixels + std::ptrdiff_t{y} * stride;
        // libtiff's RGBA reader expands grey to equal red, green and blue, so red alone carries
        // the value.
        for (int32_t x = 0; x < width; ++x) to[x] = static_cast<uint8_t>(TIFFGetR(from[x]));
    }
}

bool TIFFGreyFormat::dropAlphaIfOpaque(int32_t width, int32_t height, PixelBuffer& pixels, int32_t& stride) {
    auto format = static_cast<PixelFormat>(pixelFormat_);
    if (format != PixelFormat::GreyAlpha || !isFullyOpaque(format, pixels.get(), width, height, stride)) return false;
    // The stored format changes along with the caller's buffer, so pixelFormat() describes the
    // final pixels only after this call.
    pixelFormat_ = static_cast<int>(dropOpaqueAlpha(format, pixels, width, height, stride));
    return true;
}

bool TIFFGreyFormat::isAlphaFormat() const { return pixelFormat_ == static_cast<int>(PixelFormat::GreyAlpha); }

}  // namespace kq::image

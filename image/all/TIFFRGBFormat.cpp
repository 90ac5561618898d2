/*
 * Accepts RGB TIFFs with three samples, or four with alpha, and copies both through the same
 * four-byte layout. supports() records which case it met, and dropAlphaIfOpaque() later uses that
 * to decide whether the alpha has to be examined.
 */
#include "image/all/TIFFRGBFormat.h"

#include <tiffio.h>

namespace kq::image {

bool TIFFRGBFormat::supports(TIFF* tiff) {
    Layout layout = readLayout(tiff);
    if (!layout.hasSamplesPerPixel || !layout.hasPhotometric || layout.photometric != PHOTOMETRIC_RGB) return false;
    if (layout.samplesPerPixel == 3 && layout.extraSampleCount == 0) {
        threeSamples_ = true;
    } else if (!(layout.samplesPerPixel == 4 && layout.oneAlphaExtraSample)) {
        return false;
    }
    // Three-sample files start with alpha too, since the raster has four bytes a pixel whatever
    // the file holds.
    pixelFormat_ = static_cast<int>(PixelFormat::RGBAlpha);
    return true;
}

void TIFFRGBFormat::copyRaster(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                               uint8_t* pixels) const {
    copyRasterRGBA(width, height, stride, raster, pixels);
}

bool TIFFRGBFormat::dropAlphaIfOpaque(int32_t width, int32_t height, PixelBuffer& pixels, int32_t& stride) {
    auto format = static_cast<PixelFormat>(pixelFormat_);
    if (format != PixelFormat::RGBAlpha) return false;
    // With three samples the alpha carries nothing from the file, so it goes without a scan.
    if (!threeSamples_ && !isFullyOpaque(format, pixels.get(), width, height, stride)) return false;
    pixelFormat_ = static_cast<int>(dropOpaqueAlpha(format, pixels, width, height, stride));
    return true;
}

bool TIFFRGBFormat::isAlphaFormat() const { return pixelFormat_ == static_cast<int>(PixelFormat::RGBAlpha); }

}  // namespace kq::image

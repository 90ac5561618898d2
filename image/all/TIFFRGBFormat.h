#pragma once

#include "image/all/ITIFFSupportedFormat.h"

namespace kq::image {

// RGB files with three samples, or four whose fourth is alpha.
class TIFFRGBFormat final : public ITIFFSupportedFormat {
public:
    bool supports(TIFF* tiff) override;
    int pixelFormat() const override { return pixelFormat_; }
    void copyRaster(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                    uint8_t* pixels) const override;
    // Three-sample files always lose the raster's alpha; four-sample files when it is all 255.
    bool dropAlphaIfOpaque(int32_t width, int32_t height, PixelBuffer& pixels, int32_t& stride) override;
    bool isAlphaFormat() const override;

private:
    int pixelFormat_ = -1;
    bool threeSamples_ = false;
};

}  // namespace kq::image

#pragma once

#include "image/all/ITIFFSupportedFormat.h"

namespace kq::image {

// Min-is-white or min-is-black files with one sample, or two whose second is alpha.
class TIFFGreyFormat final : public ITIFFSupportedFormat {
public:
    bool supports(TIFF* tiff) override;
    int pixelFormat() const override { return pixelFormat_; }
    void copyRaster(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                    uint8_t* pixels) const override;
    // GreyAlpha images whose alpha is all 255 become Grey.
    bool dropAlphaIfOpaque(int32_t width, int32_t height, PixelBuffer& pixels, int32_t& stride) override;
    bool isAlphaFormat() const override;

private:
    int pixelFormat_ = -1;
};

}  // namespace kq::image

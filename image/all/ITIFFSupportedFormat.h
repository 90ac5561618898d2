#pragma once

#include <cstdint>

#include "image/PixelBuffer.h"

typedef struct tiff TIFF;

namespace kq::image {

// One pixel layout that the TIFF codec can turn from libtiff's RGBA raster into a pixel buffer.
class ITIFFSupportedFormat {
public:
    virtual ~ITIFFSupportedFormat() = default;
    // True if this layout takes the file; fixes pixelFormat().
    virtual bool supports(TIFF* tiff) = 0;
    // A PixelFormat code, or -1 until supports() has accepted a file.
    virtual int pixelFormat() const = 0;
    // Fills height rows of pixels (stride apart) from the raster of width x height packed
    // ABGR words, row by row.
    virtual void copyRaster(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                            uint8_t* pixels) const = 0;
    // True when it replaced pixels (and stride) by a buffer without alpha.
    virtual bool dropAlphaIfOpaque(int32_t width, int32_t height, PixelBuffer& pixels, int32_t& stride) = 0;
    virtual bool isAlphaFormat() const = 0;

protected:
    // The tags both layouts decide by. Absent tags read as not present.
    struct Layout {
        bool hasSamplesPerPixel = false;
        uint16_t samplesPerPixel = 0;
        bool hasPhotometric = false;
        uint16_t photometric = 0;
        uint16_t extraSampleCount = 0;
        // Exactly one extra sample, and it is associated or unassociated alpha.
        bool oneAlphaExtraSample = false;
    };
    static Layout readLayout(TIFF* tiff);
    // Copies the four bytes R, G, B, A of each raster word.
    static void copyRasterRGBA(int32_t width, int32_t height, int32_t stride, const uint32_t* raster, uint8_t* pixels);
};

}  // namespace kq::image

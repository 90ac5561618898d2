/*
 * Holds the two steps the grey and RGB layouts share: gathering the tags that decide whether a
 * layout takes a file, and unpacking libtiff's raster words into bytes. Neither step keeps state
 * between calls.
 */
#include "image/all/ITIFFSupportedFormat.h"

#include <tiffio.h>

namespace kq::image {

ITIFFSupportedFormat::Layout ITIFFSupportedFormat::readLayout(TIFF* tiff) {
    Layout layout;
    layout.hasSamplesPerPixel = TIFFGetField(tiff, TIFFTAG_SAMPLESPERPIXEL, &layout.samplesPerPixel) == 1;
    layout.hasPhotometric = TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &layout.photometric) == 1;
    uint16_t count = 0;
    uint16_t* types = nullptr;
    // libtiff keeps ownership of the array it hands back through types, so it is read here and not
    // freed.
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types) == 1) {
        layout.extraSampleCount = count;
        layout.oneAlphaExtraSample =
            count == 1 && types && (types[0] == EXTRASAMPLE_ASSOCALPHA || types[0] == EXTRASAMPLE_UNASSALPHA);
    }
    return layout;
}

void ITIFFSupportedFormat::copyRasterRGBA(int32_t width, int32_t height, int32_t stride, const uint32_t* raster,
                                          uint8_t* pixels) {
    for (int32_t y = 0; y < height; ++y) {
        // Raster rows lie width words apart, pixel rows stride bytes apart. Widening y first keeps
        // the product out of 32-bit arithmetic.
        const uint32_t* from = raster + std::ptrdiff_t{y} * width;
        uint8_t* to = pixels + std::ptrdiff_t{y} * stride;
        for (int32_t x = 0; x < width; ++x, to += 4) {
            // Red sits in the lowest byte: 0x80402010 unpacks to R 0x10, G 0x20, B 0x40, A 0x80.
            uint32_t word = from[x];
            to[0] = static_cast<uint8_t>(TIFFGetR(word));
            to[1] = static_cast<uint8_t>(TIFFGetG(word));
            to[2] = static_cast<uint8_t>(TIFFGetB(word));
            to[3] = static_cast<uint8_t>(TIFFGetA(word));
        }
    }
}

}  // namespace kq::image

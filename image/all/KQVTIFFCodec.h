#pragma once

#include <cstdint>
#include <memory>

#include "common/InputStream.h"
#include "image/PixelBuffer.h"
#include "image/all/ITIFFSupportedFormat.h"

namespace kq::image {

// Decodes the first image of a TIFF through libtiff's RGBA reader.
class KQVTIFFCodec {
public:
    // Copies the rest of the stream into a temporary file and decodes it. Null when libtiff
    // cannot open or convert the file, no layout takes it, or the size tags or the raster are
    // missing; pixel-buffer allocation failures throw as in every loader.
    PixelBuffer read(InputStream& stream);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t stride() const { return stride_; }
    uint32_t iccProfileSize() const { return iccProfileSize_; }
    // Bytes from malloc, freed with free; null when the file has none.
    const std::shared_ptr<uint8_t>& iccProfile() const { return iccProfile_; }
    // Null until a layout has accepted the file.
    const std::shared_ptr<ITIFFSupportedFormat>& format() const { return format_; }

private:
    PixelBuffer decode(TIFF* tiff);
    void keepIccProfile(TIFF* tiff);

    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t stride_ = 0;
    uint32_t iccProfileSize_ = 0;
    std::shared_ptr<uint8_t> iccProfile_;
    std::shared_ptr<ITIFFSupportedFormat> format_;
};

}  // namespace kq::image

/*
 * Decodes a TIFF through a codec local to the call and moves its pixels, geometry and colour
 * profile into the image's members.
 */
#include "image/FastImage.h"

#include "image/DecoderMessage.h"
#include "image/all/KQVTIFFCodec.h"

namespace kq::image {

void FastImage::decodeTIFF(InputStream& stream) {
    KQVTIFFCodec codec;
    PixelBuffer pixels = codec.read(stream);
    if (!pixels) throw DecoderMessage("TIFF read failed");
    pixels_ = std::move(pixels);
    bitsPerComponent_ = 8;
    width_ = codec.width();
    height_ = codec.height();
    stride_ = codec.stride();
    // Pixels come back only after a layout has accepted the file, so format() is not null here.
    pixelFormat_ = static_cast<PixelFormat>(codec.format()->pixelFormat());
    iccProfile_ = codec.iccProfile();
    iccProfileSize_ = iccProfile_ ? codec.iccProfileSize() : 0;
}

}  // namespace kq::image

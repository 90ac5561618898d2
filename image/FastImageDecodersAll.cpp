// Every decoder and the metadata reader: the set the image library carries. A program that
// decodes fewer formats links one of the smaller sets ahead of the library, which then never
// pulls this one in, nor the decoders and libraries it names.
#include "image/FastImage.h"

#include <memory>

#include "image/JPEGMetadata.h"

namespace kq {

void FastImage::decode(InputStream& stream, int32_t mode) {
    switch (mode) {
        case DecodePNG: decodePNG(stream); break;
        case DecodeJPEG: decodeJPEG(stream); break;
        case DecodeTIFF: decodeTIFF(stream); break;
        case DecodeBMP: decodeBMP(stream, false); break;
        case DecodeBMPWithAlpha: decodeBMP(stream, true); break;
        default: break;
    }
}

void FastImage::readMetadata(InputStream& stream) {
    metadata_ = std::make_shared<JPEGMetadata>();
    metadata_->read(stream);
}

}  // namespace kq

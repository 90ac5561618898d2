// JPEG decoding alone, without metadata: the set of kqtagread, whose only images are JPEGs.
#include "image/FastImage.h"

#include "image/DecoderMessage.h"

namespace kq {

void FastImage::decode(InputStream& stream, int32_t mode) {
    switch (mode) {
        case DecodeJPEG: decodeJPEG(stream); break;
        case DecodePNG:
        case DecodeTIFF:
        case DecodeBMP:
        case DecodeBMPWithAlpha: throw DecoderMessage(decoder_message::kNotImplemented);
        default: break;
    }
}

void FastImage::readMetadata(InputStream&) { throw DecoderMessage(decoder_message::kNotImplemented); }

}  // namespace kq

// JPEG and PNG decoding, without metadata: the set of kqtagscan, which reports PNG tags too.
#include "image/FastImage.h"

#include "image/DecoderMessage.h"

namespace kq {

void FastImage::decode(InputStream& stream, int32_t mode) {
    switch (mode) {
        case DecodePNG: decodePNG(stream); break;
        case DecodeJPEG: decodeJPEG(stream); break;
        case DecodeTIFF:
        case DecodeBMP:
        case DecodeBMPWithAlpha: throw DecoderMessage(decoder_message::kNotImplemented);
        default: break;
    }
}

void FastImage::readMetadata(InputStream&) { throw DecoderMessage(decoder_message::kNotImplemented); }

}  // namespace kq

#include "image/FastImage.h"

#include "image/DecoderMessage.h"

namespace kq {

void FastImage::decodePNG(InputStream&) { throw DecoderMessage(decoder_message::kNotImplemented); }

}  // namespace kq

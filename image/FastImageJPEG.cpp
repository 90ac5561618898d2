#include "image/FastImage.h"

#include "image/DecoderMessage.h"

namespace kq {

void FastImage::decodeJPEG(InputStream&) { throw DecoderMessage(decoder_message::kNotImplemented); }

}  // namespace kq

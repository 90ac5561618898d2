#include "image/FastImage.h"

#include "image/DecoderMessage.h"

namespace kq {

void FastImage::decodeBMP(InputStream&, bool) { throw DecoderMessage(decoder_message::kNotImplemented); }

}  // namespace kq

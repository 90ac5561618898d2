/*
 * Provides a decoder table whose only entry pairs DecodePNG with FastImage's png loader.
 */
#include "image/DecoderTable.h"
#include "image/FastImage.h"

namespace kq::image::decoders {

namespace {
constexpr DecoderTable::Entry kPngEntries[] = {{DecodePNG, &FastImage::Loaders::png}};
}  // namespace

constinit const DecoderTable kPng{kPngEntries};

}  // namespace kq::image::decoders

/*
 * Pairs each decoder constant with the FastImage member that loads its format.
 */
#include "image/all/AllDecoders.h"

#include "image/FastImage.h"

namespace kq::image::decoders {

namespace {
constexpr DecoderTable::Entry kAllEntries[] = {
    {DecodePNG, &FastImage::Loaders::png},
    {DecodeJPEG, &FastImage::Loaders::jpeg},
    {DecodeTIFF, &FastImage::Loaders::tiff},
    {DecodeBMP, &FastImage::Loaders::bmp},
    {DecodeBMPWithAlpha, &FastImage::Loaders::bmpWithAlpha},
};
}  // namespace

// constinit demands constant initialisation, so the table is ready before any dynamic initialiser
// runs.
constinit const DecoderTable kAll{kAllEntries};

}  // namespace kq::image::decoders

#pragma once

#include "image/DecoderTable.h"

namespace kq::image::decoders {

// Every loader: PNG, JPEG (with Exiv2's reading of its metadata where asked), TIFF and BMP. No
// program decodes more than PNG, so only the tests and the fuzz targets link kq::image_all, and
// with it libtiff and Exiv2.
extern const DecoderTable kAll;

}  // namespace kq::image::decoders

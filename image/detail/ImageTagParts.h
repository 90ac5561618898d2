#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "image/TagPayload.h"

namespace kq::image::detail {

// Fills payload from the last tag segment (image/TagCodec.h) among the markers the JPEG library
// saved, for the decoder and the header reader alike; leaves it alone when none is.
void pickJpegTag(jpeg_saved_marker_ptr markers, TagPayload& payload);

}  // namespace kq::image::detail

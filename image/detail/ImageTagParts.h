#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

#include "image/TagPayload.h"

namespace kq::detail {

// How the decoders and the header readers both recognise the tag, so that the two cannot drift.

// clang-format off
// JPEG tag segment, one APP0 before the first scan; when there are several, the last one counts:
//   FF E0 | length (2, big-endian, counts itself) | "KQVL" 00 | payload (1 or more bytes)
// PNG tag chunk, anywhere in the chunk list; the last one counts:
//   type "kqVl" | data = the payload (1 or more bytes)
// clang-format on

// Fills payload from the last tag segment among the saved markers; leaves it alone when none is.
void pickJpegTag(jpeg_saved_marker_ptr markers, TagPayload& payload);

bool isPngTagChunk(const uint8_t* type, std::size_t length);

}  // namespace kq::detail

#pragma once

#include "common/InputStream.h"

namespace kq::image {

// True when the stream, read from where it stands, holds a JPEG that is well formed and that the
// decoder cannot decode: its frame uses a coding process the decoder lacks (lossless, hierarchical)
// or samples of another precision than 8 bits (12-bit extended or progressive). Well formed here
// means: a start-of-image, header segments whose lengths fit the file with no bytes between them,
// a frame header and a scan header whose fields agree with each other, and an end-of-image marker
// after the scan's data. A file that breaks any of that, or whose coding the decoder supports,
// gives false. Reads at most the whole stream once; throws only what the stream throws.
bool isUnsupportedJpeg(InputStream& stream);

}  // namespace kq::image

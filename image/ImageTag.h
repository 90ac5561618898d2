#pragma once

#include "common/InputStream.h"
#include "image/PixelBudget.h"
#include "image/TagPayload.h"

namespace kq::image {

// The tag of a JPEG or PNG from its header segments or chunks alone, without decoding the image:
// much cheaper than a decode, and blind to damage in the image data.
//
// JPEG: the segments before the first scan, read by the JPEG library as the decoder reads them.
// Throws RasterImageException ("JPEG read error") when they cannot be read.
TagPayload readJpegTagFromHeader(InputStream& stream);

// The tag of a JPEG whose image decodes as a whole: the decoder's verdict (RasterImage in decode
// mode 2, without metadata) on the same file, with the same failures, without keeping pixels.
// Nothing is decoded beyond what the verdict needs: no colour conversion of a multi-scan image,
// and nothing once the data has run out inside a scan, so the cost follows the data present
// rather than the size a header declares. With a budget, the library's working memory (the
// coefficients of a multi-scan image) takes its share first.
TagPayload readJpegTagByDecoding(InputStream& stream, PixelBudget* budget = nullptr);

// PNG: every chunk up to IEND, the image data skipped; like the decoder, a tag chunk counts
// whatever its CRC. Throws RasterImageException ("Not a PNG file") without the signature and an IHDR chunk first;
// a list cut short later keeps what was found before the cut. Skipping uses the stream's skip().
TagPayload readPngTagFromHeader(InputStream& stream);

}  // namespace kq::image

#pragma once

#include "common/InputStream.h"
#include "image/TagPayload.h"

namespace kq {

// The tag of a JPEG or PNG from its header segments or chunks alone, without decoding the image:
// much cheaper than a decode, and blind to damage in the image data.
//
// JPEG: the segments before the first scan, read by the JPEG library as the decoder reads them.
// Throws RasterImageException ("JPEG read error") when they cannot be read.
TagPayload readJpegTagFromHeader(InputStream& stream);

// PNG: every chunk up to IEND, the image data skipped; like the decoder, a tag chunk counts
// whatever its CRC. Throws RasterImageException ("Not a PNG file") without the signature and an IHDR chunk first;
// a list cut short later keeps what was found before the cut. Skipping uses the stream's skip().
TagPayload readPngTagFromHeader(InputStream& stream);

}  // namespace kq

#pragma once

#include <cstddef>
#include <cstdint>

#include "common/InputStream.h"
#include "image/JpegDecompressor.h"
#include "image/PixelFormat.h"

namespace kq::image::detail {

// What a JPEG decode settles before the library decodes anything. The decoder that keeps the
// pixels and the check that does not both start here, so that they refuse the same files.
struct JpegFrame {
    PixelFormat format = PixelFormat::Grey;
    int32_t stride = 0;          // of the pixel buffer
    std::size_t pixelBytes = 0;  // stride x height, within the cap
    std::size_t working = 0;     // the library's own memory beside the pixels
};

// Saves the segments a decode keeps, reads the header of the stream that starts at `start`,
// refuses multi-scan images whose scans would cost too much, picks the output colour space and
// sizes the pixel buffer against the cap; the library's memory limit becomes what the pixels
// leave of the cap. Throws DecoderMessage (or what the stream threw).
JpegFrame prepareJpegFrame(JpegDecompressor& decompressor, InputStream& stream, int64_t start);

// After jpeg_start_decompress: throws DecoderMessage "JPEG read error" unless the library
// delivers the frame as it was sized.
void checkJpegOutput(const jpeg_decompress_struct& info, const JpegFrame& frame);

}  // namespace kq::image::detail

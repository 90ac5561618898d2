#include "image/detail/JpegFrame.h"

#include <algorithm>

#include "image/DecoderMessage.h"
#include "image/PixelBuffer.h"

namespace kq::image::detail {

namespace {

constexpr int kApp13 = JPEG_APP0 + 13;
// The library's tables and state beside its row buffers and coefficients.
constexpr std::size_t kLibraryRowSlack = std::size_t{1} << 20;

}  // namespace

JpegFrame prepareJpegFrame(JpegDecompressor& decompressor, InputStream& stream, int64_t start) {
    jpeg_decompress_struct& info = decompressor.info();
    bool ok = decompressor.guarded([&] {
        for (int marker : {JPEG_APP0, JPEG_APP0 + 1, JPEG_APP0 + 2, kApp13}) {
            jpeg_save_markers(&info, marker, 0xFFFF);
        }
        jpeg_read_header(&info, TRUE);
    });
    if (!ok) decompressor.fail();
    // A large coefficient buffer is allocated, and zeroed, before the first scan is decoded;
    // scans that would cost too much are refused before that.
    if (decompressor.coefficientBytes() >= JpegDecompressor::kScanPrecheckBytes) {
        decompressor.checkScanWork(stream, start);
    }

    JpegFrame frame;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            frame.format = PixelFormat::Grey;
            info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_RGB:
        case JCS_YCbCr:
            frame.format = PixelFormat::RGB;
            info.out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            frame.format = PixelFormat::CMYK;
            info.out_color_space = JCS_CMYK;
            break;
        default:
            // No buffer kind holds other colour spaces; refused before any decoding work.
            throw decoder_message::outOfMemory();
    }
    auto width = static_cast<int32_t>(info.image_width);
    auto height = static_cast<int32_t>(info.image_height);
    frame.pixelBytes = pixelBufferSize(frame.format, width, height, frame.stride);
    frame.working =
        decompressor.coefficientBytes() + kLibraryRowSlack + std::size_t{16} * static_cast<std::size_t>(width) * 4;
    // The library's own working memory (progressive coefficients) and the pixels share one
    // cap, so a hostile header cannot claim it twice over. (0 would mean no limit at all.)
    info.mem->max_memory_to_use = std::max<long>(1, static_cast<long>(kMaxPixelBufferBytes - frame.pixelBytes));
    return frame;
}

void checkJpegOutput(const jpeg_decompress_struct& info, const JpegFrame& frame) {
    if (info.output_width != info.image_width || info.output_height != info.image_height ||
        info.output_components != bytesPerPixel(frame.format)) {
        throw DecoderMessage(decoder_message::kJpegReadError);
    }
}

}  // namespace kq::image::detail

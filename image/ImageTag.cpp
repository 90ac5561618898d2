#include "image/ImageTag.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/Exception.h"
#include "image/DecoderMessage.h"
#include "image/JpegDecompressor.h"
#include "image/PngChunkReader.h"
#include "image/TagCodec.h"
#include "image/detail/ImageTagParts.h"
#include "image/detail/JpegFrame.h"

namespace kq::image {

namespace {

constexpr std::size_t kIhdrLength = 13;
constexpr const char* kNotAPngFile = "Not a PNG file";
// The PNG decoder refuses any one allocation above this, so a larger tag chunk never counts there.
constexpr uint32_t kMaxPngTagLength = uint32_t{32} << 20;

}  // namespace

namespace detail {

void pickJpegTag(jpeg_saved_marker_ptr markers, TagPayload& payload) {
    for (jpeg_saved_marker_ptr marker = markers; marker; marker = marker->next) {
        if (tag::isJpegTagSegment(marker->marker, marker->data, marker->data_length)) {
            payload.assign(marker->data + tag::kJpegIdentifier.size(),
                           static_cast<uint32_t>(marker->data_length - tag::kJpegIdentifier.size()));
        }
    }
}

}  // namespace detail

namespace {

TagPayload jpegTag(InputStream& stream) {
    JpegDecompressor decompressor(stream);
    jpeg_decompress_struct& info = decompressor.info();
    bool ok = decompressor.guarded([&] {
        jpeg_save_markers(&info, JPEG_APP0, 0xFFFF);
        jpeg_read_header(&info, TRUE);
    });
    if (!ok) decompressor.fail();
    TagPayload payload;
    detail::pickJpegTag(info.marker_list, payload);
    return payload;
}

// Reads what the decoder would, and stops where the rest cannot change the verdict (see
// JpegDecompressor::exhausted).
TagPayload decodedJpegTag(InputStream& stream, PixelBudget* budget) {
    const int64_t start = stream.tell();
    JpegDecompressor decompressor(stream);
    jpeg_decompress_struct& info = decompressor.info();
    const detail::JpegFrame frame = detail::prepareJpegFrame(decompressor, stream, start);
    TagPayload payload;
    detail::pickJpegTag(info.marker_list, payload);
    PixelLease lease;
    if (budget != nullptr) lease = budget->take(frame.working);
    // A multi-scan image is taken in scan by scan and never put out: its output pass reads only
    // what the scans left in memory, and cannot fail.
    const bool multiScan = jpeg_has_multiple_scans(&info) != 0;
    info.buffered_image = multiScan ? TRUE : FALSE;
    bool ok = decompressor.guarded([&] { jpeg_start_decompress(&info); });
    if (!ok) decompressor.fail();
    detail::checkJpegOutput(info, frame);
    std::vector<JSAMPLE> row(multiScan ? 0 : std::size_t{info.output_width} * info.output_components);
    JSAMPROW rowStart = row.data();
    ok = decompressor.guarded([&] {
        if (multiScan) {
            auto monitor = [&] { (*info.progress->progress_monitor)(reinterpret_cast<j_common_ptr>(&info)); };
            for (;;) {
                // The decoder's own loop calls the monitor before each step, and once more
                // when the first row is read.
                monitor();
                int done = jpeg_consume_input(&info);
                if (done == JPEG_REACHED_EOI || done == JPEG_SUSPENDED) break;
                if ((done == JPEG_ROW_COMPLETED || done == JPEG_SCAN_COMPLETED) && decompressor.exhausted()) return;
            }
            monitor();
            return;
        }
        while (info.output_scanline < info.output_height) {
            jpeg_read_scanlines(&info, &rowStart, 1);
            if (decompressor.exhausted()) return;
        }
        jpeg_finish_decompress(&info);
    });
    if (!ok) decompressor.fail();
    return payload;
}

TagPayload pngTag(InputStream& stream) {
    if (!PngChunkReader::readSignature(stream)) throw decoder_message::notOfItsKind(kNotAPngFile);
    PngChunkReader chunks(stream);
    PngChunkReader::Chunk chunk;
    TagPayload payload;
    bool headerSeen = false;
    try {
        if (!chunks.next(chunk) || !chunk.is("IHDR") || chunk.length != kIhdrLength)
            throw decoder_message::notOfItsKind(kNotAPngFile);
        chunks.skipRest();
        headerSeen = true;
        while (chunks.next(chunk)) {
            if (!tag::isPngTagChunk(chunk.type.data(), chunk.length) || chunk.length > kMaxPngTagLength) continue;
            std::vector<uint8_t> data = chunks.readData();
            payload.assign(data.data(), static_cast<uint32_t>(data.size()));
        }
    } catch (const UnexpectedEOFException&) {
        // Cut short: the image data is damaged, which a header reader does not judge.
        if (headerSeen) return payload;
        throw decoder_message::notOfItsKind(kNotAPngFile);
    }
    return payload;
}

// Decoder messages stay inside the image layer, as RasterImage keeps them.
template <class Read>
TagPayload asImageFailure(Read&& read) {
    try {
        return read();
    } catch (const DecoderMessage& failure) {
        throw because(failure.reason(), RasterImageException(Exception::text(failure.text())));
    }
}

}  // namespace

TagPayload readJpegTagFromHeader(InputStream& stream) {
    return asImageFailure([&] { return jpegTag(stream); });
}

TagPayload readJpegTagByDecoding(InputStream& stream, PixelBudget* budget) {
    return asImageFailure([&] { return decodedJpegTag(stream, budget); });
}

TagPayload readPngTagFromHeader(InputStream& stream) {
    return asImageFailure([&] { return pngTag(stream); });
}

}  // namespace kq::image

#include "image/ImageTag.h"

#include <cstring>
#include <string_view>

#include "common/Exception.h"
#include "image/DecoderMessage.h"
#include "image/JpegDecompressor.h"
#include "image/PngChunkReader.h"
#include "image/detail/ImageTagParts.h"

namespace kq {

namespace {

constexpr std::string_view kJpegTagIdentifier{"KQVL\0", 5};
constexpr uint8_t kPngTagType[4] = {'k', 'q', 'V', 'l'};
constexpr std::size_t kIhdrLength = 13;
constexpr const char* kNotAPngFile = "Not a PNG file";
// The PNG decoder refuses any one allocation above this, so a larger tag chunk never counts there.
constexpr uint32_t kMaxPngTagLength = uint32_t{32} << 20;

}  // namespace

namespace detail {

void pickJpegTag(jpeg_saved_marker_ptr markers, TagPayload& payload) {
    for (jpeg_saved_marker_ptr marker = markers; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 && marker->data_length > kJpegTagIdentifier.size() &&
            std::memcmp(marker->data, kJpegTagIdentifier.data(), kJpegTagIdentifier.size()) == 0) {
            payload.assign(marker->data + kJpegTagIdentifier.size(),
                           static_cast<uint32_t>(marker->data_length - kJpegTagIdentifier.size()));
        }
    }
}

bool isPngTagChunk(const uint8_t* type, std::size_t length) {
    return length > 0 && std::memcmp(type, kPngTagType, sizeof kPngTagType) == 0;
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

TagPayload pngTag(InputStream& stream) {
    if (!PngChunkReader::readSignature(stream)) throw DecoderMessage(kNotAPngFile);
    PngChunkReader chunks(stream);
    PngChunkReader::Chunk chunk;
    TagPayload payload;
    bool headerSeen = false;
    try {
        if (!chunks.next(chunk) || !chunk.is("IHDR") || chunk.length != kIhdrLength) throw DecoderMessage(kNotAPngFile);
        chunks.skipRest();
        headerSeen = true;
        while (chunks.next(chunk)) {
            if (!detail::isPngTagChunk(chunk.type.data(), chunk.length) || chunk.length > kMaxPngTagLength) continue;
            std::vector<uint8_t> data = chunks.readData();
            payload.assign(data.data(), static_cast<uint32_t>(data.size()));
        }
    } catch (const UnexpectedEOFException&) {
        // Cut short: the image data is damaged, which a header reader does not judge.
        if (headerSeen) return payload;
        throw DecoderMessage(kNotAPngFile);
    }
    return payload;
}

// Decoder messages stay inside the image layer, as RasterImage keeps them.
template <class Read>
TagPayload asImageFailure(Read&& read) {
    try {
        return read();
    } catch (const DecoderMessage& failure) {
        throw because(decoder_message::readFailureOf(failure), RasterImageException(Exception::text(failure.text())));
    }
}

}  // namespace

TagPayload readJpegTagFromHeader(InputStream& stream) {
    return asImageFailure([&] { return jpegTag(stream); });
}

TagPayload readPngTagFromHeader(InputStream& stream) {
    return asImageFailure([&] { return pngTag(stream); });
}

}  // namespace kq

/*
 * Decodes a JPEG through libjpeg into the image's pixels and gathers what its header segments
 * carry: ICC profile, optimizer's tag, Exif, FlashPix and APP13 data. decodeJPEG runs the optional
 * metadata pass first and rewinds, then prepares the frame, harvests the saved markers and only
 * then starts decompression. Its direct calls to start, read and finish run inside guarded, whose
 * false result leads to fail. Rows go to a local buffer that becomes pixels_ as one of the last
 * steps, while size, format and segments are set earlier.
 */
#include "image/FastImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "image/DecoderMessage.h"
#include "image/JpegDecompressor.h"
#include "image/all/JPEGMetadata.h"
#include "image/detail/ImageTagParts.h"
#include "image/detail/JpegFrame.h"

namespace kq::image {

namespace {

// The explicit lengths keep the embedded zero bytes, at which a view built from the bare literal
// would stop.
constexpr std::string_view kIccIdentifier{"ICC_PROFILE\0", 12};
constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
constexpr std::string_view kFlashPixIdentifier{"FPXR\0", 5};
constexpr std::size_t kIccHeaderSize = 14;  // identifier, sequence number, chunk count
constexpr int kApp13 = JPEG_APP0 + 13;

bool startsWith(const jpeg_marker_struct& marker, std::string_view prefix) {
    return marker.data_length >= prefix.size() && std::memcmp(marker.data, prefix.data(), prefix.size()) == 0;
}

// Copies the data because libjpeg owns the marker list and frees it with the decompressor, while
// the kept segments outlive it.
MetadataSegment keep(const jpeg_marker_struct& marker) {
    auto bytes = std::make_shared<uint8_t[]>(marker.data_length);
    if (marker.data_length > 0) std::memcpy(bytes.get(), marker.data, marker.data_length);
    return MetadataSegment{marker.marker, marker.data_length, std::move(bytes)};
}

// Concatenates the ICC chunks in sequence order. Null (no profile) unless the chunks form one
// complete, consistent sequence.
uint8_t* assembleIccProfile(jpeg_saved_marker_ptr markers, uint32_t& size) {
    // Indexed by the one-byte sequence number, which starts at 1, so slot 0 stays null.
    std::array<const jpeg_marker_struct*, 256> chunks{};
    int count = 0;
    for (jpeg_saved_marker_ptr marker = markers; marker; marker = marker->next) {
        if (marker->marker != JPEG_APP0 + 2 || marker->data_length < kIccHeaderSize ||
            !startsWith(*marker, kIccIdentifier)) {
            continue;
        }
        int sequence = marker->data[12];
        int chunkCount = marker->data[13];
        if (count == 0) count = chunkCount;
        // One bad chunk discards the whole profile: a differing count, a number outside 1 to count
        // (3 of 2), or a repeat. A stated count of 0 fails too, as no sequence number fits it.
        if (chunkCount != count || sequence == 0 || sequence > count || chunks[sequence]) return nullptr;
        chunks[sequence] = marker;
    }
    std::size_t total = 0;
    for (int sequence = 1; sequence <= count; ++sequence) {
        // A gap in the sequence, such as chunk 2 missing of 3. Without ICC chunks count is 0, both
        // checks are passed over and the zero total below returns null.
        if (!chunks[sequence]) return nullptr;
        total += chunks[sequence]->data_length - kIccHeaderSize;
    }
    if (total == 0) return nullptr;
    // The block belongs to the caller, which hands it to setIccProfile.
    auto* profile = static_cast<uint8_t*>(std::malloc(total));
    if (!profile) throw decoder_message::outOfMemory();
    std::size_t offset = 0;
    for (int sequence = 1; sequence <= count; ++sequence) {
        std::size_t length = chunks[sequence]->data_length - kIccHeaderSize;
        std::memcpy(profile + offset, chunks[sequence]->data + kIccHeaderSize, length);
        offset += length;
    }
    size = static_cast<uint32_t>(total);
    return profile;
}

}  // namespace

void FastImage::readMetadata(InputStream& stream) {
    metadata_ = std::make_shared<JPEGMetadata>();
    metadata_->read(stream);
}

void FastImage::decodeJPEG(InputStream& stream) {
    if (readsMetadata_) {
        int64_t start = stream.tell();
        readMetadata(stream);
        // Back to where the image began, which need not be offset 0, because the metadata pass has
        // moved the stream.
        stream.seek(start, SeekFromStart);
    }

    const int64_t start = stream.tell();
    JpegDecompressor decompressor(stream);
    jpeg_decompress_struct& info = decompressor.info();
    const detail::JpegFrame frame = detail::prepareJpegFrame(decompressor, stream, start);

    // Only the segments before the first scan are in the list at this point.
    uint32_t iccSize = 0;
    if (uint8_t* profile = assembleIccProfile(info.marker_list, iccSize)) setIccProfile(profile, iccSize);
    detail::pickJpegTag(info.marker_list, tagPayload_);
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if ((marker->marker == JPEG_APP0 + 1 && startsWith(*marker, kExifIdentifier)) ||
            (marker->marker == JPEG_APP0 + 2 && startsWith(*marker, kFlashPixIdentifier))) {
            exifSegments_.push_back(keep(*marker));
        }
        // APP13 data is kept for CMYK images only, so this test has to follow prepareJpegFrame,
        // which determines the format.
        if (marker->marker == kApp13 && frame.format == PixelFormat::CMYK) app13Segments_.push_back(keep(*marker));
    }

    width_ = static_cast<int32_t>(info.image_width);
    height_ = static_cast<int32_t>(info.image_height);
    bitsPerComponent_ = 8;
    pixelFormat_ = frame.format;
    // A budget's share covers the library's working memory too; the part above the pixels is
    // given back once the library is done.
    int32_t stride = 0;
    PixelBuffer pixels = allocatePixels(pixelFormat_, width_, height_, stride, budget_, frame.working);
    uint8_t* base = pixels.get();
    bool ok = decompressor.guarded([&] { jpeg_start_decompress(&info); });
    if (!ok) decompressor.fail();
    // Must stand between the start call, which settles libjpeg's output dimensions, and the first
    // write into a buffer allocated before they were known.
    detail::checkJpegOutput(info, frame);
    ok = decompressor.guarded([&] {
        while (info.output_scanline < info.output_height) {
            // libjpeg advances output_scanline with each row read, so the address is worked out
            // anew. The wide type matters: row 40000 at a stride of 120000 lies 4.8 billion bytes
            // in, beyond 32 bits.
            JSAMPROW row = base + std::ptrdiff_t{info.output_scanline} * stride;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    });
    if (!ok) decompressor.fail();
    pixels.get_deleter().lease.shrinkTo(frame.pixelBytes);
    pixels_ = std::move(pixels);
    stride_ = stride;
}

}  // namespace kq::image

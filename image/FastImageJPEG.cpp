#include "image/FastImage.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "image/DecoderMessage.h"
#include "image/JpegDecompressor.h"
#include "image/detail/ImageTagParts.h"

namespace kq {

namespace {

constexpr std::string_view kIccIdentifier{"ICC_PROFILE\0", 12};
constexpr std::string_view kExifIdentifier{"Exif\0\0", 6};
constexpr std::string_view kFlashPixIdentifier{"FPXR\0", 5};
constexpr std::size_t kIccHeaderSize = 14;  // identifier, sequence number, chunk count
constexpr int kApp13 = JPEG_APP0 + 13;
// The library's tables and state beside its row buffers and coefficients.
constexpr std::size_t kLibraryRowSlack = std::size_t{1} << 20;

bool startsWith(const jpeg_marker_struct& marker, std::string_view prefix) {
    return marker.data_length >= prefix.size() && std::memcmp(marker.data, prefix.data(), prefix.size()) == 0;
}

MetadataSegment keep(const jpeg_marker_struct& marker) {
    auto bytes = std::make_shared<uint8_t[]>(marker.data_length);
    if (marker.data_length > 0) std::memcpy(bytes.get(), marker.data, marker.data_length);
    return MetadataSegment{marker.marker, marker.data_length, std::move(bytes)};
}

// Concatenates the ICC chunks in sequence order. Null (no profile) unless the chunks form one
// complete, consistent sequence.
uint8_t* assembleIccProfile(jpeg_saved_marker_ptr markers, uint32_t& size) {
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
        if (chunkCount != count || sequence == 0 || sequence > count || chunks[sequence]) return nullptr;
        chunks[sequence] = marker;
    }
    std::size_t total = 0;
    for (int sequence = 1; sequence <= count; ++sequence) {
        if (!chunks[sequence]) return nullptr;
        total += chunks[sequence]->data_length - kIccHeaderSize;
    }
    if (total == 0) return nullptr;
    auto* profile = static_cast<uint8_t*>(std::malloc(total));
    if (!profile) throw DecoderMessage(decoder_message::kOutOfMemory);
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

void FastImage::decodeJPEG(InputStream& stream) {
    if (readsMetadata_) {
        int64_t start = stream.tell();
        readMetadata(stream);
        stream.seek(start, SeekFromStart);
    }

    const int64_t start = stream.tell();
    JpegDecompressor decompressor(stream);
    jpeg_decompress_struct& info = decompressor.info();
    bool ok = decompressor.guarded([&] {
        jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);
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

    // Only the segments before the first scan are in the list at this point.
    uint32_t iccSize = 0;
    if (uint8_t* profile = assembleIccProfile(info.marker_list, iccSize)) setIccProfile(profile, iccSize);
    detail::pickJpegTag(info.marker_list, tagPayload_);
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
        if ((marker->marker == JPEG_APP0 + 1 && startsWith(*marker, kExifIdentifier)) ||
            (marker->marker == JPEG_APP0 + 2 && startsWith(*marker, kFlashPixIdentifier))) {
            exifSegments_.push_back(keep(*marker));
        }
    }

    width_ = static_cast<int32_t>(info.image_width);
    height_ = static_cast<int32_t>(info.image_height);
    bitsPerComponent_ = 8;
    switch (info.jpeg_color_space) {
        case JCS_GRAYSCALE:
            pixelFormat_ = PixelFormat::Grey;
            info.out_color_space = JCS_GRAYSCALE;
            break;
        case JCS_RGB:
        case JCS_YCbCr:
            pixelFormat_ = PixelFormat::RGB;
            info.out_color_space = JCS_RGB;
            break;
        case JCS_CMYK:
        case JCS_YCCK:
            pixelFormat_ = PixelFormat::CMYK;
            info.out_color_space = JCS_CMYK;
            for (jpeg_saved_marker_ptr marker = info.marker_list; marker; marker = marker->next) {
                if (marker->marker == kApp13) app13Segments_.push_back(keep(*marker));
            }
            break;
        default:
            // No buffer kind holds other colour spaces; refused before any decoding work.
            throw DecoderMessage(decoder_message::kOutOfMemory);
    }

    // The buffer is checked against the cap before the library decodes anything.
    int32_t stride = 0;
    // A budget's share covers the coefficient buffer too, and what the library allocates beside
    // it for its rows; the part above the pixels is given back once the library is done.
    const std::size_t working =
        decompressor.coefficientBytes() + kLibraryRowSlack + std::size_t{16} * static_cast<std::size_t>(width_) * 4;
    PixelBuffer pixels = allocatePixels(pixelFormat_, width_, height_, stride, budget_, working);
    uint8_t* base = pixels.get();
    // The library's own working memory (progressive coefficients) and the pixels share one
    // budget, so a hostile header cannot claim the cap twice over.
    std::size_t pixelBytes = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height_);
    // (0 would mean no limit at all.)
    info.mem->max_memory_to_use = std::max<long>(1, static_cast<long>(kMaxPixelBufferBytes - pixelBytes));
    ok = decompressor.guarded([&] { jpeg_start_decompress(&info); });
    if (!ok) decompressor.fail();
    if (info.output_width != info.image_width || info.output_height != info.image_height ||
        info.output_components != bytesPerPixel(pixelFormat_)) {
        throw DecoderMessage(decoder_message::kJpegReadError);
    }
    ok = decompressor.guarded([&] {
        while (info.output_scanline < info.output_height) {
            JSAMPROW row = base + std::ptrdiff_t{info.output_scanline} * stride;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
    });
    if (!ok) decompressor.fail();
    pixels.get_deleter().lease.shrinkTo(pixelBytes);
    pixels_ = std::move(pixels);
    stride_ = stride;
}

}  // namespace kq

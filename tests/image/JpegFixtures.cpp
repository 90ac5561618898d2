/*
 * Builds the JPEG bytes the image tests decode, and finds places in them to patch. makeJpeg
 * compresses a computed gradient with libjpeg, and the segment builders supply what goes into its
 * header. The offset functions walk the marker segments from just after SOI and throw when they do
 * not find what they look for, so a bad fixture stops a test early.
 */
#include "JpegFixtures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace kq::test {

uint8_t sourceSample(int x, int y, int c) { return static_cast<uint8_t>((30 + x + y + c * 30) & 0xFF); }

Bytes makeJpeg(const JpegSpec& spec) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &output, &size);
    int components = spec.input == JCS_GRAYSCALE ? 1 : spec.input == JCS_CMYK ? 4 : spec.input == JCS_UNKNOWN ? 2 : 3;
    info.image_width = static_cast<JDIMENSION>(spec.width);
    info.image_height = static_cast<JDIMENSION>(spec.height);
    info.input_components = components;
    info.in_color_space = spec.input;
    // The order matters: the defaults are derived from in_color_space, which must be set before,
    // and would overwrite a stored colour space chosen earlier. The progressive scan script
    // depends on the final colour space, so it comes last.
    jpeg_set_defaults(&info);
    if (spec.stored != JCS_UNKNOWN) jpeg_set_colorspace(&info, spec.stored);
    jpeg_set_quality(&info, 90, TRUE);
    if (spec.progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    // libjpeg accepts extra markers only between jpeg_start_compress, which writes the JFIF
    // segment, and the first scanline.
    for (const Segment& segment : spec.segments) {
        jpeg_write_marker(&info, segment.marker, segment.data.data(), static_cast<unsigned>(segment.data.size()));
    }
    Bytes row(static_cast<std::size_t>(spec.width * components));
    while (info.next_scanline < info.image_height) {
        int y = static_cast<int>(info.next_scanline);
        for (int x = 0; x < spec.width; ++x) {
            for (int c = 0; c < components; ++c)
                row[static_cast<std::size_t>(x * components + c)] = sourceSample(x, y, c);
        }
        JSAMPROW pointer = row.data();
        jpeg_write_scanlines(&info, &pointer, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The buffer was allocated by jpeg_mem_dest, and output and size are final only after
    // jpeg_finish_compress. The caller of the library has to free it.
    Bytes result(output, output + size);
    std::free(output);
    return result;
}

Bytes tagSegmentData(const Bytes& payload) {
    Bytes data = {'K', 'Q', 'V', 'L', 0};
    data.insert(data.end(), payload.begin(), payload.end());
    return data;
}

Segment tagSegment(const Bytes& payload) { return {JPEG_APP0, tagSegmentData(payload)}; }

// The numbers are not checked, so tests can build invalid chunks such as sequence 0 or 2 of 1.
Segment iccChunk(int sequence, int count, const Bytes& data) {
    Bytes bytes = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};
    bytes.push_back(static_cast<uint8_t>(sequence));
    bytes.push_back(static_cast<uint8_t>(count));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {JPEG_APP0 + 2, bytes};
}

namespace {

// Offset of the first SOS marker, walking the header segments.
std::size_t startOfScan(const Bytes& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) throw std::runtime_error("bad segment list");
        int marker = jpeg[at + 1];
        if (marker == 0xDA) return at;
        // A segment's length counts its own two bytes but not the marker, hence the extra 2: a
        // length of 16 moves on by 18.
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    throw std::runtime_error("no scan");
}

}  // namespace

std::size_t frameOffset(const Bytes& jpeg) {
    std::size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        int marker = jpeg[at + 1];
        // C0 to C2 are the baseline, extended and progressive frames. The Huffman table marker C4
        // lies outside this range and is walked over.
        if (marker >= 0xC0 && marker <= 0xC2) return at;
        at += 2 + (std::size_t{jpeg[at + 2]} << 8 | jpeg[at + 3]);
    }
    throw std::runtime_error("no frame");
}

std::size_t firstScanData(const Bytes& jpeg) {
    std::size_t sos = startOfScan(jpeg);
    return sos + 2 + (std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3]);
}

std::size_t endOfFirstScan(const Bytes& jpeg) {
    std::size_t at = firstScanData(jpeg);
    for (; at + 1 < jpeg.size(); ++at) {
        // Within scan data, FF 00 stands for a data byte FF and FF D0 to FF D7 are restart
        // markers, so neither ends the scan; FF C4 or FF DA does.
        if (jpeg[at] == 0xFF && jpeg[at + 1] != 0x00 && (jpeg[at + 1] < 0xD0 || jpeg[at + 1] > 0xD7)) return at;
    }
    throw std::runtime_error("scan without end");
}

Bytes insertSegment(const Bytes& jpeg, std::size_t offset, const Segment& segment) {
    // The length includes its own two bytes, so data may have at most 65533. The offset must lie
    // on a segment boundary or at the end of a scan.
    std::size_t length = segment.data.size() + 2;
    Bytes bytes = {0xFF, static_cast<uint8_t>(segment.marker), static_cast<uint8_t>(length >> 8),
                   static_cast<uint8_t>(length & 0xFF)};
    bytes.insert(bytes.end(), segment.data.begin(), segment.data.end());
    Bytes result(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(offset));
    result.insert(result.end(), bytes.begin(), bytes.end());
    result.insert(result.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(offset), jpeg.end());
    return result;
}

}  // namespace kq::test

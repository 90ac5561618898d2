#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace kq::test {

using Bytes = std::vector<uint8_t>;

// One marker segment written into the header, right after the JFIF APP0 when there is one.
struct Segment {
    int marker;
    Bytes data;
};

struct JpegSpec {
    int width = 16;
    int height = 8;
    J_COLOR_SPACE input = JCS_RGB;       // JCS_GRAYSCALE, JCS_RGB, JCS_CMYK or JCS_UNKNOWN (2 components)
    J_COLOR_SPACE stored = JCS_UNKNOWN;  // JCS_UNKNOWN keeps the library's default
    bool progressive = false;
    std::vector<Segment> segments;
};

// A small JPEG made by libjpeg from a smooth gradient (no wrap-around below 100 x 20).
Bytes makeJpeg(const JpegSpec& spec);
// The sample of pixel (x, y), channel c, that makeJpeg feeds the compressor.
uint8_t sourceSample(int x, int y, int c);

Bytes tagSegmentData(const Bytes& payload);
Segment tagSegment(const Bytes& payload);
// An APP2 "ICC_PROFILE" chunk with the given sequence number and count.
Segment iccChunk(int sequence, int count, const Bytes& data);

// Offset of the first scan's entropy-coded data (just after its SOS header).
std::size_t firstScanData(const Bytes& jpeg);
// Offset of the first byte after the first scan's entropy-coded data (the next marker).
std::size_t endOfFirstScan(const Bytes& jpeg);
// Inserts one marker segment at the given offset.
Bytes insertSegment(const Bytes& jpeg, std::size_t offset, const Segment& segment);
// Offset of the SOFn marker.
std::size_t frameOffset(const Bytes& jpeg);

}  // namespace kq::test

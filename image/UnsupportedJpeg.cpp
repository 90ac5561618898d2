/*
 * Walks a JPEG's markers once, front to back, to tell an intact file of an unsupported coding from
 * a broken one. isUnsupportedJpeg checks the header segments and fills one Frame through
 * readFrame, which readScan then checks the scan header against. At the first scan it settles
 * whether the coding is supported, and only if it is not does reachesEndOfImage read the rest. The
 * helpers share the walker's position, so each must consume exactly its own segment.
 */
#include "image/UnsupportedJpeg.h"

#include <array>

#include "image/JpegMarkers.h"
#include "image/detail/JpegByteWalker.h"

namespace kq::image {

namespace {

using namespace jpeg;

constexpr int kDecoderPrecision = 8;

// Three codes between SOF0 and SOF15 are not frame headers and must go the way of ordinary
// segments.
bool isFrameMarker(int code) { return code >= kSof0 && code <= kSof15 && code != kDht && code != kJpg && code != kDac; }
// Meaningful for frame markers only: SOF3, SOF7, SOF11 and SOF15 are the ones whose low two bits
// are both set.
bool isLossless(int code) { return (code & 0x03) == 0x03; }
bool isDifferential(int code) { return (code & 0x04) != 0; }
bool isRestartOrStuffing(int code) { return code == kStuffedZero || isRestart(code); }

struct Frame {
    int marker = 0;
    int precision = 0;
    int components = 0;
    std::array<int, 256> ids{};
};

// The frame header's fields, after its marker and length.
bool readFrame(detail::JpegByteWalker& bytes, int marker, int length, Frame& frame) {
    frame.marker = marker;
    frame.precision = bytes.next();
    int height = bytes.next16();
    int width = bytes.next16();
    frame.components = bytes.next();
    // A negative value means the stream ended. Height 0 passes, since JPEG lets a later DNL
    // segment supply it. The length must match the component count: three components need 8 + 3 *
    // 3 = 17.
    if (height < 0 || width <= 0 || frame.components <= 0 || length != 8 + 3 * frame.components) return false;
    bool precisionFits = isLossless(marker) ? frame.precision >= 2 && frame.precision <= 16
                                            : frame.precision == 8 || (frame.precision == 12 && marker != kSof0);
    if (!precisionFits) return false;
    for (int i = 0; i < frame.components; ++i) {
        frame.ids[static_cast<std::size_t>(i)] = bytes.next();
        int sampling = bytes.next();
        int table = bytes.next();
        int h = sampling >> 4;
        int v = sampling & 0x0F;
        // Sampling factors are two nibbles, so 0x21 is h = 2, v = 1; JPEG allows 1 to 4 for each,
        // and table numbers 0 to 3.
        if (sampling < 0 || h < 1 || h > 4 || v < 1 || v > 4 || table < 0 || table > 3) return false;
    }
    return true;
}

// The scan header's fields, after its marker and length: each component one of the frame's.
bool readScan(detail::JpegByteWalker& bytes, int length, const Frame& frame) {
    int count = bytes.next();
    if (count < 1 || count > 4 || length != 6 + 2 * count) return false;
    for (int i = 0; i < count; ++i) {
        int id = bytes.next();
        if (bytes.next() < 0) return false;
        bool known = false;
        for (int c = 0; c < frame.components && !known; ++c) known = frame.ids[static_cast<std::size_t>(c)] == id;
        if (!known) return false;
    }
    // The three bytes left are the spectral range and the approximation bits; with them, three
    // components make 6 + 2 * 3 = 12.
    return bytes.skip(3);
}

// After the first scan header: the rest must reach an end-of-image marker. Entropy-coded data
// holds 0xFF only before a stuffed zero or a restart; any other marker is a segment with a length.
bool reachesEndOfImage(detail::JpegByteWalker& bytes) {
    // Later scans need no case of their own: their headers are skipped by length, and the search
    // for 0xFF then runs through their data.
    while (bytes.passNextFF()) {
        int code = bytes.next();
        while (code == 0xFF) code = bytes.next();
        if (code < 0) return false;
        if (code == kEoi) return true;
        if (isRestartOrStuffing(code)) continue;
        int length = bytes.next16();
        if (length < 2 || !bytes.skip(static_cast<std::size_t>(length - 2))) return false;
    }
    return false;
}

}  // namespace

bool isUnsupportedJpeg(InputStream& stream) {
    detail::JpegByteWalker bytes(stream);
    if (bytes.next() != 0xFF || bytes.next() != kSoi) return false;
    bool hierarchical = false;
    Frame frame;
    // Every segment takes at least four bytes, so the walk ends within the stream.
    for (;;) {
        if (bytes.next() != 0xFF) return false;
        int code = bytes.next();
        while (code == 0xFF) code = bytes.next();
        // These codes carry no length or have no place between the start and the first scan, so
        // reading a length after them would misplace the walk.
        if (code < 0 || code == kSoi || code == kEoi || isRestartOrStuffing(code) || code == kTem) return false;
        int length = bytes.next16();
        if (length < 2) return false;
        if (isFrameMarker(code)) {
            if (frame.marker != 0 || !readFrame(bytes, code, length, frame)) return false;
            // A differential frame refines an earlier one, so it makes sense only after a DHP
            // segment has announced a hierarchical file.
            if (isDifferential(code) && !hierarchical) return false;
        } else if (code == kSos) {
            if (frame.marker == 0 || !readScan(bytes, length, frame)) return false;
            break;
        } else {
            if (code == kDhp) {
                if (frame.marker != 0) return false;
                hierarchical = true;
            }
            if (!bytes.skip(static_cast<std::size_t>(length - 2))) return false;
        }
    }
    bool supported = !hierarchical && !isLossless(frame.marker) && frame.precision == kDecoderPrecision;
    // A supported file returns here without its scan data being read.
    return !supported && reachesEndOfImage(bytes);
}

}  // namespace kq::image

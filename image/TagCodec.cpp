/*
 * Finds the tag stored in a JPEG or PNG image and edits the flags in a payload's first byte.
 * locateJpegTag and locatePngTag walk the headers through RandomAccessImage without decoding
 * pixels, and return a TagPlace with the stored tag's byte range and payload, if there is one, and
 * the offset where a tag can be inserted. A wrong signature is reported as not of its kind, a
 * broken structure after it through damaged().
 */
#include "image/TagCodec.h"

#include <algorithm>
#include <cstring>

#include "common/Exception.h"
#include "common/Util.h"
#include "image/JpegMarkers.h"
#include "image/PngChunkReader.h"

namespace kq::image::tag {

namespace {

[[noreturn]] void notOfItsKind(const char* what) {
    throw because(ReadFailure::kNotOfItsKind, IOException(Exception::text(what)));
}

void ensureFirstByte(Bytes& payload) {
    if (payload.empty()) payload.push_back(0);
}

}  // namespace

bool isJpegTagSegment(int marker, const uint8_t* data, std::size_t length) {
    // The strict comparison demands at least one payload byte after the identifier, and testing
    // the length first keeps memcmp inside the segment.
    return marker == kJpegApp0 && length > kJpegIdentifier.size() &&
           std::memcmp(data, kJpegIdentifier.data(), kJpegIdentifier.size()) == 0;
}

bool isPngTagChunk(const uint8_t* type, std::size_t length) {
    return length > 0 && std::memcmp(type, kPngChunkType.data(), kPngChunkType.size()) == 0;
}

void setOptimized(Bytes& payload, bool optimized) {
    ensureFirstByte(payload);
    payload[0] = static_cast<uint8_t>((payload[0] & ~kOptimizedBit) | (optimized ? kOptimizedBit : 0));
}

void setJpegQuality(Bytes& payload, int quality) {
    ensureFirstByte(payload);
    // Keeps the byte's low four bits and cuts quality to four bits, so 17 would be stored as 1.
    payload[0] = static_cast<uint8_t>((payload[0] & 0x0F) | ((quality & 0x0F) << kQualityShift));
}

void damaged(const char* what) { throw because(ReadFailure::kDamaged, IOException(Exception::text(what))); }

uint8_t RandomAccessImage::at(uint64_t offset) const {
    uint8_t byte = 0;
    if (!read(offset, &byte, 1)) damaged("the header runs past the end of the file");
    return byte;
}

Bytes RandomAccessImage::range(uint64_t offset, std::size_t count) const {
    Bytes bytes(count);
    if (!read(offset, bytes.data(), count)) damaged("a header segment runs past the end of the file");
    return bytes;
}

TagPlace locateJpegTag(const RandomAccessImage& b) {
    uint8_t start[4] = {};
    if (!b.read(0, start, sizeof start) || start[0] != 0xFF || start[1] != jpeg::kSoi)
        notOfItsKind("no start-of-image marker");
    TagPlace place;
    place.insertAt = 2;
    uint64_t pos = 2;
    bool first = true;
    for (;;) {
        if (pos >= b.size() || b.at(pos) != 0xFF) damaged("a header segment does not begin with a marker");
        uint64_t m = pos + 1;
        while (m < b.size() && b.at(m) == 0xFF) ++m;  // fill bytes
        if (m >= b.size()) damaged("the header ends inside a marker");
        uint8_t marker = b.at(m);
        // These markers stand alone; reading a length after them would take unrelated bytes for
        // one.
        if (marker == jpeg::kTem || jpeg::isRestart(marker)) {
            pos = m + 1;
            continue;
        }
        if (marker == jpeg::kEoi || marker == jpeg::kSoi) damaged("no image data before the end of the image");
        if (m + 2 >= b.size()) damaged("the header ends inside a segment length");
        std::size_t length = std::size_t{b.at(m + 1)} << 8 | b.at(m + 2);
        // The length counts its own two bytes, so a value below 2 would wrap dataLength. For a
        // marker code at offset 3 with length 16, the data is 14 bytes from offset 6 and the
        // segment ends at 20.
        if (length < 2 || m + 1 + length > b.size()) damaged("a header segment runs past the end of the file");
        if (marker == jpeg::kSos) return place;
        uint64_t data = m + 3;
        std::size_t dataLength = length - 2;
        uint64_t end = m + 1 + length;
        if (marker == kJpegApp0) {
            Bytes segment = b.range(data, dataLength);
            if (isJpegTagSegment(marker, segment.data(), dataLength)) {
                // m - 1 is the last 0xFF before the code, so fill bytes stay outside the range. A
                // later tag segment replaces an earlier one.
                place.begin = m - 1;
                place.end = end;
                place.payload.assign(segment.begin() + static_cast<std::ptrdiff_t>(kJpegIdentifier.size()),
                                     segment.end());
            } else if (first && dataLength >= 5 && std::memcmp(segment.data(), "JFIF\0", 5) == 0) {
                // A leading JFIF segment keeps its place right after the start marker, and a tag
                // goes behind it.
                place.insertAt = end;
            }
        }
        first = false;
        pos = end;
    }
}

TagPlace locatePngTag(const RandomAccessImage& b) {
    std::array<uint8_t, 8> signature{};
    if (!b.read(0, signature.data(), signature.size()) || signature != kPngSignature) notOfItsKind("no PNG signature");
    TagPlace place;
    uint64_t pos = kPngSignature.size();
    // Each chunk takes at least 12 bytes, so the walk ends.
    for (bool first = true;; first = false) {
        uint8_t header[8] = {};
        // pos never passes the file's size, because each chunk's end is checked before the walk
        // moves there, so the subtraction cannot wrap.
        if (b.size() - pos < 12 || !b.read(pos, header, sizeof header)) damaged("the chunk list ends before IEND");
        uint32_t length = util::bigEndian32(header);
        if (length > 0x7FFFFFFFu || length > b.size() - pos - 12) damaged("a chunk runs past the end of the file");
        const uint8_t* type = header + 4;
        uint64_t end = pos + 12 + length;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0) damaged("the first chunk is not IHDR");
            // An IHDR with 13 data bytes starts at 8 and ends at 8 + 12 + 13 = 33, so a tag goes
            // in there.
            place.insertAt = end;
        } else if (isPngTagChunk(type, length)) {
            // Checked before range() allocates a buffer of the length the file states.
            if (length > kMaxStoredPngPayload) damaged("the stored tag chunk is longer than a tag");
            place.begin = pos;
            place.end = end;
            place.payload = b.range(pos + 8, length);
        }
        if (std::memcmp(type, "IEND", 4) == 0) return place;
        pos = end;
    }
}

}  // namespace kq::image::tag

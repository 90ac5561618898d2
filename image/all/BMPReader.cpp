#include "image/all/BMPReader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "image/PixelBuffer.h"

namespace kq::image {

namespace {

// clang-format off
// File header, 14 bytes, little-endian:
//   0  "BM"          2  file size (4)     6  reserved (4)     10  pixel data offset (4)
// Information header: size (4), then
//   size 12 (core):  width (2, unsigned)  height (2, unsigned)  planes (2)  bit count (2)
//   size >= 40:      width (4)  height (4, negative = top-down)  planes (2)  bit count (2)
//                    compression (4)  image size (4)  x, y resolution (4 each)
//                    colours used (4)  important colours (4)
// Colour table: colours-used entries of B, G, R (core) or B, G, R, 0 (others).
// clang-format on
constexpr std::size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kUnsupportedHeaderSize = 64;
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRLE8 = 1;
constexpr uint32_t kCompressionRLE4 = 2;
constexpr uint32_t kCompressionBitFields = 3;

uint16_t le16(const uint8_t* bytes) { return static_cast<uint16_t>(bytes[0] | bytes[1] << 8); }

uint32_t le32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

int32_t le32s(const uint8_t* bytes) { return static_cast<int32_t>(le32(bytes)); }

bool compressionMatches(uint16_t bitCount, uint32_t compression) {
    switch (bitCount) {
        case 1:
        case 24: return compression == kCompressionNone;
        case 4: return compression == kCompressionNone || compression == kCompressionRLE4;
        case 8: return compression == kCompressionNone || compression == kCompressionRLE8;
        case 16:
        case 32: return compression == kCompressionNone || compression == kCompressionBitFields;
        default: return false;
    }
}

}  // namespace

BMPReader::BMPReader(InputStream& stream, bool keepAlpha) : stream_(stream), keepAlpha_(keepAlpha) {}

int32_t BMPReader::height() const { return header_.height < 0 ? -header_.height : header_.height; }

int32_t BMPReader::bitsPerPixel() const { return header_.bitCount == 32 && !keepAlpha_ ? 24 : header_.bitCount; }

int32_t BMPReader::rowBytes() const {
    // readHeader keeps bit count x width within the pixel-buffer cap, so this fits.
    return static_cast<int32_t>((int64_t{bitsPerPixel()} * header_.width + 7) / 8);
}

int64_t BMPReader::paddedRowSize() const { return (int64_t{header_.bitCount} * header_.width + 31) / 32 * 4; }

bool BMPReader::readExactly(void* buffer, std::size_t count) {
    std::size_t got = stream_.read(buffer, count);
    consumed_ += got;
    return got == count;
}

bool BMPReader::readHeader() {
    uint8_t fileHeader[kFileHeaderSize];
    if (!readExactly(fileHeader, sizeof fileHeader) || le16(fileHeader) != 0x4D42) return false;
    dataOffset_ = le32(fileHeader + 10);
    if (!readInfoHeader()) return false;

    // Sizes the header implies must stay within what any buffer may hold, so that the row
    // arithmetic below and in the loader cannot overflow.
    if (header_.width <= 0 || header_.height == 0 || header_.height == std::numeric_limits<int32_t>::min()) {
        return false;
    }
    if (int64_t{header_.bitCount} * header_.width > int64_t{kMaxPixelBufferBytes}) return false;

    int64_t imageSize = paddedRowSize() * height();
    if (header_.size > kInfoHeaderSize) {
        // Later header versions are taken only in their plainest form.
        if (int64_t{header_.imageSize} != imageSize || header_.planes != 1 || header_.compression != kCompressionNone ||
            header_.coloursUsed != 0) {
            return false;
        }
        uint64_t rest = header_.size - kInfoHeaderSize;
        uint64_t skipped = stream_.skip(rest);
        consumed_ += skipped;
        if (skipped != rest) return false;
    }
    if (header_.imageSize == 0) {
        header_.imageSize = static_cast<uint32_t>(std::min<int64_t>(imageSize, std::numeric_limits<uint32_t>::max()));
    }
    if (header_.coloursUsed == 0 && header_.bitCount <= 8) header_.coloursUsed = 1u << header_.bitCount;

    if (!compressionMatches(header_.bitCount, header_.compression)) return false;
    if (header_.bitCount == 32) {
        rowBuffer32_.resize(checkedBufferSize(int64_t{header_.width} * 4, 1));
    }
    if (!readPalette(header_.size == kCoreHeaderSize)) return false;

    if (header_.compression != kCompressionNone || header_.bitCount == 16) return false;
    rowReader_ = header_.bitCount == 32 && !keepAlpha_ ? RowReader::Drop32To24 : RowReader::Plain;

    // An offset pointing back into the headers would make the rows overlap them.
    if (dataOffset_ < consumed_) return false;
    uint64_t gap = dataOffset_ - consumed_;
    consumed_ += stream_.skip(gap);
    // Pixel data past the end of the file reads as missing rows, not as a bad header.
    return true;
}

bool BMPReader::readInfoHeader() {
    uint8_t bytes[kInfoHeaderSize];
    if (!readExactly(bytes, 4)) return false;
    header_.size = le32(bytes);
    if (header_.size == kCoreHeaderSize) {
        if (!readExactly(bytes + 4, 8)) return false;
        header_.width = le16(bytes + 4);
        header_.height = le16(bytes + 6);
        header_.planes = le16(bytes + 8);
        header_.bitCount = le16(bytes + 10);
        return true;
    }
    // A 64-byte header (an OS/2 variant) and sizes below 40 have no layout this reader knows.
    if (header_.size < kInfoHeaderSize || header_.size == kUnsupportedHeaderSize) return false;
    if (!readExactly(bytes + 4, kInfoHeaderSize - 4)) return false;
    header_.width = le32s(bytes + 4);
    header_.height = le32s(bytes + 8);
    header_.planes = le16(bytes + 12);
    header_.bitCount = le16(bytes + 14);
    header_.compression = le32(bytes + 16);
    header_.imageSize = le32(bytes + 20);
    header_.xResolution = le32s(bytes + 24);
    header_.yResolution = le32s(bytes + 28);
    header_.coloursUsed = le32(bytes + 32);
    header_.coloursImportant = le32(bytes + 36);
    return true;
}

bool BMPReader::readPalette(bool coreHeader) {
    // Read in blocks: a colour count that lies runs into the end of the file long before it
    // could make the table large.
    constexpr uint32_t kBlockEntries = 256;
    std::size_t entryBytes = coreHeader ? 3 : 4;
    uint8_t block[kBlockEntries * 4];
    uint32_t remaining = header_.coloursUsed;
    palette_.clear();
    while (remaining > 0) {
        uint32_t entries = std::min(remaining, kBlockEntries);
        if (!readExactly(block, entries * entryBytes)) return false;
        for (uint32_t i = 0; i < entries; ++i) {
            const uint8_t* entry = block + i * entryBytes;
            palette_.insert(palette_.end(), {entry[2], entry[1], entry[0], 0});
        }
        remaining -= entries;
    }
    return true;
}

void BMPReader::copyPalette(uint8_t* destination) const {
    if (!palette_.empty()) std::memcpy(destination, palette_.data(), palette_.size());
}

bool BMPReader::readRow(uint8_t* destination) {
    switch (rowReader_) {
        case RowReader::Plain: return readPlainRow(destination);
        case RowReader::Drop32To24: return readRowDroppingAlpha(destination);
        case RowReader::None: break;
    }
    return false;
}

bool BMPReader::readPlainRow(uint8_t* destination) {
    auto bytes = static_cast<std::size_t>((int64_t{header_.bitCount} * header_.width + 7) / 8);
    std::size_t got = stream_.read(destination, bytes);
    consumed_ += got;
    if (got < bytes) {
        std::memset(destination + got, 0, bytes - got);
        return false;
    }
    auto padding = static_cast<uint64_t>(paddedRowSize()) - bytes;
    uint64_t skipped = stream_.skip(padding);
    consumed_ += skipped;
    return skipped == padding;
}

bool BMPReader::readRowDroppingAlpha(uint8_t* destination) {
    std::size_t got = stream_.read(rowBuffer32_.data(), rowBuffer32_.size());
    consumed_ += got;
    if (got < rowBuffer32_.size()) std::memset(rowBuffer32_.data() + got, 0, rowBuffer32_.size() - got);
    const uint8_t* from = rowBuffer32_.data();
    for (int32_t x = 0; x < header_.width; ++x, from += 4, destination += 3) {
        std::memcpy(destination, from, 3);
    }
    return got == rowBuffer32_.size();
}

}  // namespace kq::image

#pragma once

#include <cstdint>
#include <vector>

#include "common/InputStream.h"

namespace kq::image {

// Reads uncompressed Windows bitmaps with 1, 4, 8, 24 or 32 bits per pixel, one row at a time.
class BMPReader {
public:
    // The 40-byte information header, with defaults filled in; core headers are widened to it.
    struct InfoHeader {
        uint32_t size = 0;
        int32_t width = 0;
        int32_t height = 0;
        uint16_t planes = 0;
        uint16_t bitCount = 0;
        uint32_t compression = 0;
        uint32_t imageSize = 0;
        int32_t xResolution = 0;
        int32_t yResolution = 0;
        uint32_t coloursUsed = 0;
        uint32_t coloursImportant = 0;
    };

    // keepAlpha: 32-bit images keep their fourth byte; otherwise they are read as 24-bit.
    BMPReader(InputStream& stream, bool keepAlpha);

    // Reads file header, information header and colour table and leaves the stream at the
    // pixel data. False for anything this reader does not take.
    bool readHeader();

    int32_t width() const { return header_.width; }
    int32_t height() const;
    bool isTopDown() const { return header_.height < 0; }
    int32_t bitsPerPixel() const;
    // Bytes of one unpadded row at bitsPerPixel.
    int32_t rowBytes() const;
    int32_t paletteSize() const { return static_cast<int32_t>(palette_.size() / 4); }
    const InfoHeader& header() const { return header_; }
    // Writes paletteSize() entries of R, G, B, 0.
    void copyPalette(uint8_t* destination) const;
    // Reads the next stored row into destination (rowBytes() bytes). False when the file ends
    // early; whatever the file no longer holds is written as zeros.
    bool readRow(uint8_t* destination);
    // Bytes read from the stream so far, headers included.
    uint64_t bytesConsumed() const { return consumed_; }

private:
    enum class RowReader { None, Plain, Drop32To24 };

    bool readInfoHeader();
    bool readPalette(bool coreHeader);
    bool readPlainRow(uint8_t* destination);
    bool readRowDroppingAlpha(uint8_t* destination);
    // Reads exactly count bytes or fails; counts what it consumes.
    bool readExactly(void* buffer, std::size_t count);
    int64_t paddedRowSize() const;

    InputStream& stream_;
    InfoHeader header_;
    std::vector<uint8_t> palette_;
    std::vector<uint8_t> rowBuffer32_;
    RowReader rowReader_ = RowReader::None;
    bool keepAlpha_;
    uint32_t dataOffset_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace kq::image

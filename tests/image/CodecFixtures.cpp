/*
 * Builds PNG, TIFF and BMP files from plain descriptions and runs decoders on bytes, so that tests
 * need no stored images. PNG and TIFF data come from libpng and libtiff, while BMP files are put
 * together byte by byte, which lets a test state header values that contradict the content. The
 * PNG helpers can then splice a further chunk into a finished file. decode turns a DecoderMessage
 * into a text beside a null image, and pixelAt reads single pixels from a decoded image. Failures
 * while building a fixture that are detected here are thrown as runtime_error.
 */
#include "CodecFixtures.h"

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include "common/MemoryInputStream.h"
#include "common/TempFile.h"
#include "image/DecoderMessage.h"

namespace kq::test {

namespace {

// libpng calls this for each piece of output; the pointer it hands back is the vector that makePng
// registered with png_set_write_fn.
void appendToVector(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// Passed explicitly because with a null flush function libpng falls back to its default, which
// treats the registered pointer as a FILE*.
void flushNothing(png_structp) {}

// Holds nothing with a destructor: libpng may jump out of it.
bool writePng(png_structp png, png_infop info, const PngFixture* fixture, png_bytepp rows, png_colorp palette,
              png_color_16p key) {
    // setjmp returns 0 on the first pass. A libpng error in any later call jumps back here with a
    // nonzero value, and the function reports false.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, static_cast<png_uint_32>(fixture->width), static_cast<png_uint_32>(fixture->height),
                 fixture->bitDepth, fixture->colourType, fixture->interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) png_set_PLTE(png, info, palette, static_cast<int>(fixture->palette.size() / 3));
    // Palette, alpha and colour key have to be set before png_write_info, which writes the chunks
    // that stand ahead of the pixel data.
    if (!fixture->paletteAlpha.empty()) {
        png_set_tRNS(png, info, fixture->paletteAlpha.data(), static_cast<int>(fixture->paletteAlpha.size()), nullptr);
    }
    if (key) png_set_tRNS(png, info, nullptr, 0, key);
    png_write_info(png, info);
    // Runs all the Adam7 passes itself when interlacing is on, so the rows are full image rows in
    // either case.
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

uint32_t be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

void putBe32(Bytes& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Writes the lowest bytes first and drops whatever does not fit. Negative numbers cast to unsigned
// keep their two's complement form: -3 in four bytes is FD FF FF FF.
void putLe(Bytes& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace

Bytes makePng(const PngFixture& fixture) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendToVector, flushNothing);
    // These vectors live here and not in writePng, since a jump out of libpng would skip their
    // destructors there. They hold pointers into the fixture, which must stay unchanged until
    // writing is done.
    std::vector<png_bytep> rows;
    for (const Bytes& row : fixture.rows) rows.push_back(const_cast<png_bytep>(row.data()));
    std::vector<png_color> palette;
    // An incomplete last colour is dropped: 7 bytes give two entries, the same count that writePng
    // gets from dividing the size by 3.
    for (std::size_t i = 0; i + 2 < fixture.palette.size(); i += 3) {
        palette.push_back(png_color{fixture.palette[i], fixture.palette[i + 1], fixture.palette[i + 2]});
    }
    png_color_16 key{0, fixture.keyRed, fixture.keyGreen, fixture.keyBlue, fixture.keyGrey};
    bool ok = writePng(png, info, &fixture, rows.data(), palette.empty() ? nullptr : palette.data(),
                       fixture.hasColourKey ? &key : nullptr);
    // Freed before the check below, so a failed write releases the libpng structures too.
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error("libpng could not write the fixture");
    return out;
}

// Returns the offset of the chunk's length field, not of its type or data, or npos when there is
// none. The walk starts after the 8-byte signature and steps over length, type and checksum (12
// bytes) plus the data: IHDR at 8 with 13 data bytes leads to 33. The type must have at least four
// characters, as four are compared.
std::size_t findChunk(const Bytes& png, const std::string& type) {
    std::size_t offset = 8;
    while (offset + 8 <= png.size()) {
        if (std::memcmp(png.data() + offset + 4, type.data(), 4) == 0) return offset;
        offset += 12 + be32(png.data() + offset);
    }
    return std::string::npos;
}

Bytes spliceChunk(const Bytes& png, ChunkPlace place, const std::string& type, const Bytes& data) {
    // After the header means 8 + 12 + 13 = 33, just past IHDR's checksum; otherwise the chunk goes
    // directly in front of IEND.
    std::size_t at = place == ChunkPlace::AfterHeader ? findChunk(png, "IHDR") + 12 + 13 : findChunk(png, "IEND");
    if (at == std::string::npos || at > png.size()) throw std::runtime_error("no place for the chunk");
    Bytes chunk;
    putBe32(chunk, static_cast<uint32_t>(data.size()));
    chunk.insert(chunk.end(), type.begin(), type.end());
    chunk.insert(chunk.end(), data.begin(), data.end());
    // The checksum covers type and data but not the length, hence the four bytes skipped.
    uLong crc = crc32(0L, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    putBe32(chunk, static_cast<uint32_t>(crc));
    Bytes out(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(at));
    out.insert(out.end(), chunk.begin(), chunk.end());
    out.insert(out.end(), png.begin() + static_cast<std::ptrdiff_t>(at), png.end());
    return out;
}

// Goes through a temporary file because libtiff is given a path here. Samples are 8 bits and
// interleaved, and each page is a single strip.
Bytes makeTiff(const std::vector<TiffPage>& pages) {
    TempFile file;
    TIFF* tiff = TIFFOpen(file.path().c_str(), "w");
    if (!tiff) throw std::runtime_error("libtiff could not create the fixture");
    for (const TiffPage& page : pages) {
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(page.width));
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(page.height));
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t{8});
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(page.height));
        if (page.photometric == PHOTOMETRIC_SEPARATED) TIFFSetField(tiff, TIFFTAG_INKSET, INKSET_CMYK);
        if (!page.extraSamples.empty()) {
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(page.extraSamples.size()),
                         page.extraSamples.data());
        }
        if (!page.iccProfile.empty()) {
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(page.iccProfile.size()),
                         page.iccProfile.data());
        }
        // samplesPerPixel has to count any extra samples, since the row size comes from it alone.
        // The page must hold height * rowBytes samples; the copy below does not check this.
        std::size_t rowBytes = static_cast<std::size_t>(page.width) * page.samplesPerPixel;
        Bytes row(rowBytes);
        for (int y = 0; y < page.height; ++y) {
            // TIFFWriteScanline takes a non-const buffer, so the row is copied out of the const
            // page first.
            std::memcpy(row.data(), page.samples.data() + static_cast<std::size_t>(y) * rowBytes, rowBytes);
            TIFFWriteScanline(tiff, row.data(), static_cast<uint32_t>(y), 0);
        }
        // Finishes this page and starts an empty directory, which is why the tags are set again
        // for each page.
        TIFFWriteDirectory(tiff);
    }
    // Closing writes out what libtiff still holds, so it must come before the file is read back.
    TIFFClose(tiff);
    return readFile(file.path().string());
}

Bytes makeBmp(const BmpFixture& fixture) {
    Bytes info;
    putLe(info, fixture.headerSize, 4);
    // Rounds the row up to whole 32-bit words: 2 pixels of 24 bits are 48 bits, and 79 / 32 * 4
    // gives 8 bytes. The 64-bit arithmetic keeps very large declared sizes from overflowing.
    int64_t paddedRow = (int64_t{fixture.bitCount} * fixture.width + 31) / 32 * 4;
    int64_t rows = fixture.height < 0 ? -int64_t{fixture.height} : fixture.height;
    if (fixture.headerSize == 12) {
        putLe(info, static_cast<uint64_t>(fixture.width), 2);
        putLe(info, static_cast<uint64_t>(fixture.height), 2);
        putLe(info, fixture.planes, 2);
        putLe(info, fixture.bitCount, 2);
    } else {
        putLe(info, static_cast<uint32_t>(fixture.width), 4);
        putLe(info, static_cast<uint32_t>(fixture.height), 4);
        putLe(info, fixture.planes, 2);
        putLe(info, fixture.bitCount, 2);
        putLe(info, fixture.compression, 4);
        // A negative imageSize asks for the real size of all rows; any other value is written as
        // it stands, even a wrong one.
        putLe(info, static_cast<uint64_t>(fixture.imageSize < 0 ? paddedRow * rows : fixture.imageSize), 4);
        putLe(info, 2835, 4);
        putLe(info, 2835, 4);
        putLe(info, fixture.coloursUsed, 4);
        putLe(info, 0, 4);
        // The fields above already make 40 bytes. A larger size is filled up with zeros, while a
        // smaller one, such as 20, changes only the stated number.
        if (fixture.headerSize > info.size()) info.resize(fixture.headerSize, 0);
    }
    std::size_t pixelStart = 14 + info.size() + fixture.palette.size();
    // A given offset changes only the header field; the pixels still follow the palette directly.
    uint64_t offset = fixture.dataOffset < 0 ? pixelStart : static_cast<uint64_t>(fixture.dataOffset);
    Bytes pixels;
    for (const Bytes& row : fixture.rows) {
        pixels.insert(pixels.end(), row.begin(), row.end());
        // Pads each row to a multiple of four, 6 bytes to 8, so the next one starts aligned. Row
        // lengths are not compared with the declared width.
        pixels.resize((pixels.size() + 3) / 4 * 4, 0);
    }
    Bytes out{'B', 'M'};
    putLe(out, pixelStart + pixels.size(), 4);
    putLe(out, 0, 4);
    putLe(out, offset, 4);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), fixture.palette.begin(), fixture.palette.end());
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a DecoderMessage becomes an error text; other exceptions reach the test. The stream is
// local and gone once this returns.
Decoded decode(const Bytes& bytes, int32_t mode, const image::DecoderTable& decoders) {
    MemoryInputStream stream(bytes.data(), bytes.size());
    try {
        return {std::make_unique<image::FastImage>(stream, mode, decoders, false), ""};
    } catch (const image::DecoderMessage& failure) {
        return {nullptr, failure.text()};
    }
}

Bytes pixelAt(const image::FastImage& image, int x, int y) {
    auto size = static_cast<std::size_t>(image::bytesPerPixel(image.pixelFormat()));
    // The stride counts bytes, so in an RGB image pixel (1, 0) is bytes 3 to 5. Coordinates are
    // not checked, and an indexed image, whose pixels() is expected to be null, must be read
    // through its index buffer instead.
    const uint8_t* pixel = image.pixels() + std::ptrdiff_t{y} * image.stride() + static_cast<std::ptrdiff_t>(x * size);
    return Bytes(pixel, pixel + size);
}

}  // namespace kq::test

#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/InputStream.h"
#include "image/DecoderTable.h"
#include "image/IJPEGCompressData.h"
#include "image/MetadataSegment.h"
#include "image/PixelBuffer.h"
#include "image/PixelFormat.h"
#include "image/TagPayload.h"

namespace kq::image {

class JPEGMetadata;

// One decoded image: pixels (or palette indices), ICC profile, tag payload and kept metadata.
class FastImage : public IJPEGCompressData {
public:
    // The empty image: no pixels, width and height 0.
    FastImage();
    // Runs the loader that the table has for the mode (see DecoderTable). Decoders throw
    // DecoderMessage; nothing of a partly decoded image survives a throw. With a budget, the
    // image's buffers (and the decoding library's large working memory) take their share of it
    // first, and hold it while they live. readsMetadata has a JPEG's full metadata read too.
    FastImage(InputStream& stream, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
              PixelBudget* budget = nullptr);
    ~FastImage() override;
    FastImage(const FastImage&) = delete;
    FastImage& operator=(const FastImage&) = delete;

    // Deep copy of pixels, palette, index buffer, colour key, ICC profile and tag payload;
    // the kept segments and metadata are shared with this image.
    std::unique_ptr<FastImage> clone() const;
    // Frees pixels, palette and index buffer; with all, the ICC profile too.
    void release(bool all);

    // IJPEGCompressData
    const uint8_t* pixels() const override { return pixels_.get(); }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    PixelFormat pixelFormat() const override { return pixelFormat_; }
    int32_t outputBits() const override { return outputBits_; }
    int32_t compressorValue1() const override { return compressorValue1_; }
    const uint8_t* iccProfile() const override { return iccProfile_.get(); }
    uint32_t iccProfileSize() const override { return iccProfileSize_; }
    int32_t stride() const override { return stride_; }
    Reserved reserved() const override { return {}; }
    bool readsMetadata() const override { return readsMetadata_; }
    int32_t compressorValue2() const override { return compressorValue2_; }
    bool compressorValue3() const override { return compressorValue3_; }
    bool compressorValue4() const override { return compressorValue4_; }
    int32_t compressorValue5() const override { return compressorValue5_; }

    int32_t bitsPerComponent() const { return bitsPerComponent_; }
    // Four bytes per entry: R, G, B and alpha (PNG) or 0 (BMP). Null unless Indexed.
    const uint8_t* palette() const { return palette_.get(); }
    int32_t paletteSize() const { return paletteSize_; }
    bool paletteHasAlpha() const { return paletteHasAlpha_; }
    // stride x height palette indices. Null unless Indexed.
    const uint8_t* indexBuffer() const { return indexBuffer_.get(); }
    bool hasColourKey() const { return hasColourKey_; }
    // Red, green, blue and grey value of the transparent colour.
    const uint8_t* colourKey() const { return colourKey_; }
    const TagPayload& tagPayload() const { return tagPayload_; }
    const std::vector<MetadataSegment>& exifSegments() const { return exifSegments_; }
    const std::vector<MetadataSegment>& app13Segments() const { return app13Segments_; }
    const std::shared_ptr<JPEGMetadata>& metadata() const { return metadata_; }

    // The loaders as decoder tables name them, each defined with its format's loader; kq::image
    // has PNG's, kq::image_all the others. Each fills a fresh image: only the constructor calls
    // them, through its table.
    struct Loaders {
        static void png(FastImage& image, InputStream& stream) { image.decodePNG(stream); }
        static void jpeg(FastImage& image, InputStream& stream) { image.decodeJPEG(stream); }
        static void tiff(FastImage& image, InputStream& stream) { image.decodeTIFF(stream); }
        static void bmp(FastImage& image, InputStream& stream) { image.decodeBMP(stream, false); }
        static void bmpWithAlpha(FastImage& image, InputStream& stream) { image.decodeBMP(stream, true); }
    };

private:
    struct FreeDeleter {
        void operator()(uint8_t* bytes) const;
    };

    // The loader of the mode, from the table.
    void decode(InputStream& stream, int32_t mode, const DecoderTable& decoders);
    // One loader per format, each in its own source file (FastImage<Format>.cpp; image/all/ for
    // all but PNG).
    void decodePNG(InputStream& stream);
    void decodeJPEG(InputStream& stream);
    // Exiv2's reading of a JPEG's metadata, for the JPEG loader.
    void readMetadata(InputStream& stream);
    void decodeTIFF(InputStream& stream);
    void decodeBMP(InputStream& stream, bool withAlpha);

    void setIccProfile(uint8_t* mallocBytes, uint32_t size);

    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t bitsPerComponent_ = 0;
    int32_t stride_ = 0;
    PixelFormat pixelFormat_ = PixelFormat::Grey;
    int32_t outputBits_ = 8;
    bool readsMetadata_ = false;
    std::unique_ptr<uint8_t[]> palette_;
    // The index buffer's share of the budget, given back after the buffer is freed.
    PixelLease indexLease_;
    std::unique_ptr<uint8_t[]> indexBuffer_;
    int32_t paletteSize_ = 0;
    bool paletteHasAlpha_ = false;
    PixelBuffer pixels_;
    bool hasColourKey_ = false;
    uint8_t colourKey_[4] = {0, 0, 0, 0};
    std::shared_ptr<uint8_t> iccProfile_;
    uint32_t iccProfileSize_ = 0;
    TagPayload tagPayload_;
    int32_t compressorValue1_ = 0;
    int32_t compressorValue2_ = 0;
    bool compressorValue3_ = true;
    bool compressorValue4_ = false;
    int32_t compressorValue5_ = 0;
    PixelBudget* budget_ = nullptr;
    std::vector<MetadataSegment> exifSegments_;
    std::vector<MetadataSegment> app13Segments_;
    std::shared_ptr<JPEGMetadata> metadata_;
};

}  // namespace kq::image

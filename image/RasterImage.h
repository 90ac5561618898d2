#pragma once

#include <cstdint>
#include <memory>

#include "common/InputStream.h"
#include "image/FastImage.h"
#include "image/RCObject.h"
#include "image/TagPayload.h"

namespace kq::image {

// A cheap, copyable handle on a decoded image. Copies share one InternalImage.
class RasterImage {
public:
    class InternalImage;

    // Decodes the stream from its current position with the table's loader of mode (see
    // DecoderTable): a file read from its start straight from the file, any other stream from a
    // copy in a temporary file. A decoder failure becomes RasterImageException
    // carrying the decoder's message; stream and temporary-file exceptions pass unchanged.
    // With a budget, the decode takes its memory from it (see FastImage).
    RasterImage(InputStream& stream, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
                PixelBudget* budget = nullptr);
    RasterImage(const RasterImage& other);
    RasterImage& operator=(const RasterImage& other);
    virtual ~RasterImage();

    const FastImage& image() const;
    const TagPayload& tagPayload() const { return image().tagPayload(); }
    // True when a PNG source holds an "msOG" chunk.
    bool hasMsOGChunk() const;
    const InternalImage& internal() const { return *value_; }

private:
    void attach(InternalImage* value);

    InternalImage* value_ = nullptr;
};

class RasterImage::InternalImage final : public RCObject {
public:
    InternalImage(InputStream& stream, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
                  PixelBudget* budget = nullptr);
    // A deep copy with a fresh count and a cleared msOG flag.
    InternalImage(const InternalImage& other);
    InternalImage& operator=(const InternalImage&) = delete;
    ~InternalImage() override;

    const FastImage& image() const { return *image_; }
    bool hasMsOGChunk() const { return hasMsOGChunk_; }

private:
    void decode(InputStream& input, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
                PixelBudget* budget);

    std::unique_ptr<FastImage> image_;
    bool hasMsOGChunk_ = false;
};

}  // namespace kq::image

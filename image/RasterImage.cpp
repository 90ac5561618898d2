#include "image/RasterImage.h"

#include <cstring>

#include "common/Exception.h"
#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"
#include "image/DecoderMessage.h"

namespace kq {

namespace {

uint32_t bigEndian32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | uint32_t{bytes[3]};
}

// Walks the PNG chunk list of the copy looking for "msOG". Not a PNG: false. A list cut short
// throws UnexpectedEOFException; every chunk consumes at least 12 bytes, so the walk ends.
bool scanForMsOGChunk(const TempFile& copy) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    TempFileInputStream file(copy);
    NoEOFInputStream stream(file);
    uint8_t signature[8];
    stream.read(signature, sizeof signature);
    if (std::memcmp(signature, kSignature, sizeof kSignature) != 0) return false;
    for (;;) {
        uint8_t header[8];
        stream.read(header, sizeof header);
        uint64_t length = bigEndian32(header);
        bool msOG = std::memcmp(header + 4, "msOG", 4) == 0;
        bool end = std::memcmp(header + 4, "IEND", 4) == 0;
        stream.skip(length + 4);
        if (msOG) return true;
        if (end) return false;
    }
}

}  // namespace

RasterImage::InternalImage::InternalImage(InputStream& stream, int32_t mode, bool readsMetadata) {
    TempFile copy;
    {
        TempFileOutputStream output(copy);
        copyStream(stream, output);
    }
    if (mode == DecodePNG) hasMsOGChunk_ = scanForMsOGChunk(copy);
    try {
        TempFileInputStream input(copy);
        image_ = std::make_unique<FastImage>(input, mode, readsMetadata);
    } catch (const DecoderMessage& failure) {
        throw RasterImageException(Exception::text(failure.text()));
    }
}

RasterImage::InternalImage::InternalImage(const InternalImage& other)
    : RCObject(other), image_(other.image_->clone()), hasMsOGChunk_(false) {}

RasterImage::InternalImage::~InternalImage() = default;

RasterImage::RasterImage(InputStream& stream, int32_t mode, bool readsMetadata) {
    auto fresh = std::make_unique<InternalImage>(stream, mode, readsMetadata);
    if (!fresh->isShareable()) fresh = std::make_unique<InternalImage>(*fresh);
    fresh->addReference();
    value_ = fresh.release();
}

RasterImage::RasterImage(const RasterImage& other) { attach(other.value_); }

RasterImage& RasterImage::operator=(const RasterImage& other) {
    if (this != &other) {
        InternalImage* old = value_;
        value_ = nullptr;
        attach(other.value_);
        if (old) old->removeReference();
    }
    return *this;
}

RasterImage::~RasterImage() {
    if (value_) value_->removeReference();
}

void RasterImage::attach(InternalImage* value) {
    if (!value->isShareable()) {
        auto own = std::make_unique<InternalImage>(*value);
        value = own.release();
    }
    value->addReference();
    value_ = value;
}

const FastImage& RasterImage::image() const { return value_->image(); }

bool RasterImage::hasMsOGChunk() const { return value_->hasMsOGChunk(); }

}  // namespace kq

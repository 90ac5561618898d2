#include "image/RasterImage.h"

#include <cstring>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"
#include "image/DecoderMessage.h"
#include "image/PngChunkReader.h"

namespace kq::image {

namespace {

// Walks the PNG chunk list of the image looking for "msOG". Not a PNG: false. A list cut short
// throws UnexpectedEOFException, also when the cut falls inside the "msOG" chunk itself.
bool scanForMsOGChunk(InputStream& image) {
    NoEOFInputStream stream(image);
    if (!PngChunkReader::readSignature(stream)) return false;
    PngChunkReader chunks(stream);
    PngChunkReader::Chunk chunk;
    bool found = false;
    while (!found && chunks.next(chunk)) found = chunk.is("msOG");
    // The found chunk must be whole, as a full walk would have seen.
    if (found) chunks.skipRest();
    return found;
}

}  // namespace

RasterImage::InternalImage::InternalImage(InputStream& stream, int32_t mode, const DecoderTable& decoders,
                                          bool readsMetadata, PixelBudget* budget) {
    // A file read from its start is read again as it is; any other stream is copied first, so
    // that the decoders can read it from its start as often as they need.
    auto* file = dynamic_cast<FileInputStream*>(&stream);
    if (file != nullptr && file->tell() == 0) {
        if (mode == DecodePNG) {
            FileInputStream again(file->file());
            hasMsOGChunk_ = scanForMsOGChunk(again);
        }
        FileInputStream input(file->file());
        decode(input, mode, decoders, readsMetadata, budget);
        return;
    }
    TempFile copy;
    {
        TempFileOutputStream output(copy);
        copyStream(stream, output);
        // Said here: the destructor's own flush cannot say that the copy is short.
        output.flush();
    }
    if (mode == DecodePNG) {
        TempFileInputStream again(copy);
        hasMsOGChunk_ = scanForMsOGChunk(again);
    }
    TempFileInputStream input(copy);
    decode(input, mode, decoders, readsMetadata, budget);
}

void RasterImage::InternalImage::decode(InputStream& input, int32_t mode, const DecoderTable& decoders,
                                        bool readsMetadata, PixelBudget* budget) {
    try {
        image_ = std::make_unique<FastImage>(input, mode, decoders, readsMetadata, budget);
    } catch (const DecoderMessage& failure) {
        throw because(failure.reason(), RasterImageException(Exception::text(failure.text())));
    }
}

RasterImage::InternalImage::InternalImage(const InternalImage& other)
    : RCObject(other), image_(other.image_->clone()), hasMsOGChunk_(false) {}

RasterImage::InternalImage::~InternalImage() = default;

RasterImage::RasterImage(InputStream& stream, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
                         PixelBudget* budget) {
    auto fresh = std::make_unique<InternalImage>(stream, mode, decoders, readsMetadata, budget);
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

}  // namespace kq::image

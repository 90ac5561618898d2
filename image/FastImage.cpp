/*
 * Runs the loader a decoder table names for a mode, and manages the buffers the loader leaves
 * behind. The decoding constructor stores the metadata flag and the budget before it calls decode,
 * because loaders read both from the image they fill. An image holds either direct pixels or a
 * palette with indices, and clone branches on which of the two is present. ICC bytes live on the
 * malloc heap, so they are both allocated and freed the C way.
 */
#include "image/FastImage.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "image/DecoderMessage.h"

namespace kq::image {

void FastImage::FreeDeleter::operator()(uint8_t* bytes) const { std::free(bytes); }

FastImage::FastImage() = default;

FastImage::FastImage(InputStream& stream, int32_t mode, const DecoderTable& decoders, bool readsMetadata,
                     PixelBudget* budget)
    : readsMetadata_(readsMetadata), budget_(budget) {
    // A throwing loader leaves only members that free themselves.
    decode(stream, mode, decoders);
}

void FastImage::decode(InputStream& stream, int32_t mode, const DecoderTable& decoders) {
    // The range test relies on DecodePNG being the lowest mode and DecodeBMPWithAlpha the highest;
    // a mode added outside them would silently give the empty image instead of reaching the table.
    if (mode < DecodePNG || mode > DecodeBMPWithAlpha) return;
    DecoderTable::Load load = decoders.loaderOf(mode);
    if (load == nullptr) throw DecoderMessage(decoder_message::kNotImplemented);
    load(*this, stream);
}

FastImage::~FastImage() = default;

void FastImage::release(bool all) {
    pixels_.reset();
    palette_.reset();
    indexBuffer_.reset();
    // The share goes back only once the indices are freed, so the budget never counts memory still
    // in use as available.
    indexLease_.shrinkTo(0);
    if (all) {
        iccProfile_.reset();
        iccProfileSize_ = 0;
    }
}

void FastImage::setIccProfile(uint8_t* mallocBytes, uint32_t size) {
    // Takes ownership of the bytes, which must come from malloc since FreeDeleter calls free. A
    // null pointer stores size 0 whatever size was passed.
    iccProfile_ = std::shared_ptr<uint8_t>(mallocBytes, FreeDeleter());
    iccProfileSize_ = mallocBytes ? size : 0;
}

std::unique_ptr<FastImage> FastImage::clone() const {
    auto copy = std::make_unique<FastImage>();
    copy->width_ = width_;
    copy->height_ = height_;
    copy->bitsPerComponent_ = bitsPerComponent_;
    copy->stride_ = stride_;
    copy->pixelFormat_ = pixelFormat_;
    copy->outputBits_ = outputBits_;
    if (pixels_) {
        int32_t newStride = 0;
        // No budget is passed, so the copy takes no share of the source's.
        copy->pixels_ = allocatePixels(pixelFormat_, width_, height_, newStride);
        copy->stride_ = newStride;
        // Only the meaningful bytes of a row are copied, as the two strides may differ: 5 RGBAlpha
        // pixels give 20 bytes, whatever padding follows.
        std::size_t rowBytes = static_cast<std::size_t>(width_) * static_cast<std::size_t>(bytesPerPixel(pixelFormat_));
        copyRegion(pixels_.get(), stride_, copy->pixels_.get(), newStride, rowBytes, height_);
    } else {
        copy->paletteSize_ = paletteSize_;
        copy->paletteHasAlpha_ = paletteHasAlpha_;
        if (palette_ && paletteSize_ > 0) {
            std::size_t bytes = std::size_t{4} * static_cast<std::size_t>(paletteSize_);
            copy->palette_ = std::make_unique<uint8_t[]>(bytes);
            std::memcpy(copy->palette_.get(), palette_.get(), bytes);
        }
        if (indexBuffer_ && stride_ > 0 && height_ > 0) {
            std::size_t bytes = static_cast<std::size_t>(stride_) * static_cast<std::size_t>(height_);
            copy->indexBuffer_ = std::make_unique<uint8_t[]>(bytes);
            std::memcpy(copy->indexBuffer_.get(), indexBuffer_.get(), bytes);
        }
    }
    copy->hasColourKey_ = hasColourKey_;
    std::memcpy(copy->colourKey_, colourKey_, sizeof colourKey_);
    if (iccProfile_ && iccProfileSize_ > 0) {
        auto* bytes = static_cast<uint8_t*>(std::malloc(iccProfileSize_));
        if (!bytes) throw std::bad_alloc();
        std::memcpy(bytes, iccProfile_.get(), iccProfileSize_);
        copy->setIccProfile(bytes, iccProfileSize_);
    }
    copy->tagPayload_ = tagPayload_;
    if (readsMetadata_) {
        copy->readsMetadata_ = true;
        copy->exifSegments_ = exifSegments_;
        copy->metadata_ = metadata_;
    }
    copy->app13Segments_ = app13Segments_;
    return copy;
}

}  // namespace kq::image

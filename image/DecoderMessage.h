#pragma once

#include <string>

#include "common/ReadFailure.h"

namespace kq::image {

// What a decoder throws on failure: a bare message text. Only the image layer catches it
// (RasterImage::InternalImage), turning it into RasterImageException with the text as detail.
class DecoderMessage {
public:
    explicit DecoderMessage(std::string text) : text_(std::move(text)) {}
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

namespace decoder_message {
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kJpegReadError = "JPEG read error";
inline constexpr const char* kNotImplemented = "Not implemented";
inline constexpr const char* kTooMuchWork = "Too much decoding work for the file's size";

// Why a decoder's failure leaves the file unread: the refusals of the signature checks say it is
// not an image of that kind, the allocator's and the work bound's that it is beyond the limits; everything
// else is damage.
inline ReadFailure readFailureOf(const DecoderMessage& failure) {
    const std::string& text = failure.text();
    if (text == "Not a PNG file" || text == "Not a BMP file") return ReadFailure::kNotOfItsKind;
    if (text == kOutOfMemory || text == kTooMuchWork) return ReadFailure::kTooLarge;
    return ReadFailure::kDamaged;
}
}  // namespace decoder_message

}  // namespace kq::image

#pragma once

#include <string>

#include "common/ReadFailure.h"

namespace kq::image {

// What a decoder throws on failure: a bare message text, and why it leaves the file unread, which
// the decoder says where it meets the failure (damage unless it says otherwise). Only the image
// layer catches it (RasterImage::InternalImage), turning it into RasterImageException with the
// text as detail and the reason kept.
class DecoderMessage {
public:
    explicit DecoderMessage(std::string text, ReadFailure reason = ReadFailure::kDamaged)
        : text_(std::move(text)), reason_(reason) {}
    const std::string& text() const { return text_; }
    ReadFailure reason() const { return reason_; }

private:
    std::string text_;
    ReadFailure reason_;
};

namespace decoder_message {
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kJpegReadError = "JPEG read error";
inline constexpr const char* kNotImplemented = "Not implemented";
inline constexpr const char* kTooMuchWork = "Too much decoding work for the file's size";

// The refusals of the signature checks: the file is not an image of that kind.
inline DecoderMessage notOfItsKind(const char* text) { return DecoderMessage(text, ReadFailure::kNotOfItsKind); }
// The allocator's and the work bound's: the image is beyond the limits.
inline DecoderMessage outOfMemory() { return DecoderMessage(kOutOfMemory, ReadFailure::kTooLarge); }
inline DecoderMessage tooMuchWork() { return DecoderMessage(kTooMuchWork, ReadFailure::kTooLarge); }
}  // namespace decoder_message

}  // namespace kq::image

#pragma once

#include <string>

namespace kq {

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
}  // namespace decoder_message

}  // namespace kq

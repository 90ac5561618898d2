#pragma once

// The two ways the reader can judge a JPEG, side by side: the decoder that keeps the pixels and
// the tag check that does not must give the same verdict on every input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/Exception.h"
#include "common/MemoryInputStream.h"
#include "image/DecoderMessage.h"
#include "image/FastImage.h"
#include "image/ImageTag.h"
#include "image/all/AllDecoders.h"

namespace kq::fuzz {

// "tag" and the payload's bytes in hex.
inline std::string tagVerdict(const image::TagPayload& payload) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "tag ";
    for (uint32_t i = 0; i < payload.size(); ++i) {
        text += kHex[payload.bytes()[i] >> 4];
        text += kHex[payload.bytes()[i] & 15];
    }
    return text;
}

// The decoder's verdict ("failed: " and its message when it fails); inspect sees each image
// it delivers.
template <class Inspect>
std::string decoderVerdict(const uint8_t* data, std::size_t size, Inspect&& inspect) {
    MemoryInputStream stream(data, size);
    try {
        image::FastImage image(stream, image::DecodeJPEG, image::decoders::kAll, false);
        inspect(image);
        return tagVerdict(image.tagPayload());
    } catch (const image::DecoderMessage& failure) {
        return "failed: " + failure.text();
    }
}

inline std::string decoderVerdict(const uint8_t* data, std::size_t size) {
    return decoderVerdict(data, size, [](const image::FastImage&) {});
}

inline std::string tagCheckVerdict(const uint8_t* data, std::size_t size) {
    MemoryInputStream stream(data, size);
    try {
        return tagVerdict(image::readJpegTagByDecoding(stream));
    } catch (const RasterImageException& failure) {
        return "failed: " + (failure.detail() ? failure.detail()->text() : std::string("no detail"));
    }
}

}  // namespace kq::fuzz

#pragma once

#include <cstdint>
#include <span>

#include "common/InputStream.h"

namespace kq::image {

class FastImage;

// Which loader decodes which mode (DecodeMode). Whoever decodes passes the table, and a program
// links the loaders its table names, with their libraries, and no others. A mode of DecodeMode
// that the table lacks fails as "Not implemented"; any other value gives the empty image.
struct DecoderTable {
    // Fills a fresh image from the stream, or throws DecoderMessage.
    using Load = void (*)(FastImage& image, InputStream& stream);
    struct Entry {
        int32_t mode;
        Load load;
    };

    std::span<const Entry> entries;

    // The loader of mode; null when the table has none.
    constexpr Load loaderOf(int32_t mode) const {
        for (const Entry& entry : entries) {
            if (entry.mode == mode) return entry.load;
        }
        return nullptr;
    }
};

namespace decoders {

// No loader: for a reader that decodes no image through the image model (kqtagread's JPEG tags
// are the tag reader's verdict, without pixels, and it has no PNG row).
inline constexpr DecoderTable kNone{};

// PNG alone: what the programs decode (kqtagscan --png, and kqtagwrite's check of a PNG before
// and after its write). The other formats' loaders are kq::image_all's (image/all/AllDecoders.h).
extern const DecoderTable kPng;

}  // namespace decoders

}  // namespace kq::image

#pragma once

#include <memory>

#include "common/InputStream.h"

namespace Exiv2 {
class Image;
}

namespace kq::image {

// The full metadata of a JPEG, read by Exiv2 from a temporary copy of the stream.
class JPEGMetadata {
public:
    JPEGMetadata();
    ~JPEGMetadata();
    JPEGMetadata(const JPEGMetadata&) = delete;
    JPEGMetadata& operator=(const JPEGMetadata&) = delete;

    // Reads from the stream's current position to its end. Exiv2 failures propagate.
    void read(InputStream& stream);
    // The opened image, or null before a successful read.
    const Exiv2::Image* image() const { return image_.get(); }

private:
    std::unique_ptr<Exiv2::Image> image_;
};

}  // namespace kq::image

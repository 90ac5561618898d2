#pragma once

#include <cstdint>

#include "image/PixelFormat.h"

namespace kq::image {

// What an image offers to a consumer that re-encodes it. The compressor values are the
// consumer's settings; this system only carries their defaults.
class IJPEGCompressData {
public:
    struct Reserved {
        int32_t first = 0;
        int32_t second = 0;
        int32_t third = 0;
    };

    virtual ~IJPEGCompressData() = default;
    virtual const uint8_t* pixels() const = 0;
    virtual int32_t width() const = 0;
    virtual int32_t height() const = 0;
    virtual PixelFormat pixelFormat() const = 0;
    virtual int32_t outputBits() const = 0;
    virtual int32_t compressorValue1() const = 0;
    virtual const uint8_t* iccProfile() const = 0;
    virtual uint32_t iccProfileSize() const = 0;
    virtual int32_t stride() const = 0;
    virtual Reserved reserved() const = 0;
    virtual bool readsMetadata() const = 0;
    virtual int32_t compressorValue2() const = 0;
    virtual bool compressorValue3() const = 0;
    virtual bool compressorValue4() const = 0;
    virtual int32_t compressorValue5() const = 0;
};

}  // namespace kq::image

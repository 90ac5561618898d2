#include "image/all/KQVTIFFCodec.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <tiffio.h>

#include "common/PathText.h"
#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"
#include "image/DecoderMessage.h"
#include "image/all/TIFFGreyFormat.h"
#include "image/all/TIFFRGBFormat.h"

namespace kq::image {

namespace {

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

struct OpenOptionsFree {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct RasterFree {
    void operator()(uint32_t* raster) const { std::free(raster); }
};

struct MallocFree {
    void operator()(uint8_t* bytes) const { std::free(bytes); }
};

// The RGBA reader premultiplies colour by alpha; undo it. A colour above its alpha (possible
// in files that claim associated alpha) saturates instead of wrapping round.
void unpremultiply(PixelFormat format, int32_t width, int32_t height, int32_t stride, uint8_t* pixels) {
    bool grey = format == PixelFormat::GreyAlpha;
    auto divide = [](uint8_t colour, unsigned alpha) {
        return static_cast<uint8_t>(std::min(255u, colour * 255u / alpha));
    };
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = pixels + std::ptrdiff_t{y} * stride;
        for (int32_t x = 0; x < width; ++x, pixel += 4) {
            unsigned alpha = pixel[3];
            if (alpha == 0) continue;
            pixel[0] = divide(pixel[0], alpha);
            pixel[1] = grey ? pixel[0] : divide(pixel[1], alpha);
            pixel[2] = grey ? pixel[0] : divide(pixel[2], alpha);
        }
    }
}

}  // namespace

PixelBuffer KQVTIFFCodec::read(InputStream& stream) {
    TempFile copy;
    {
        TempFileOutputStream output(copy);
        copyStream(stream, output);
        // Said here: the destructor's own flush cannot say that the copy is short.
        output.flush();
    }
    // libtiff's own allocations obey the same cap as the pixel buffers.
    std::unique_ptr<TIFFOpenOptions, OpenOptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) throw decoder_message::outOfMemory();
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxPixelBufferBytes));
    TiffHandle tiff(TIFFOpenExt(pathText(copy.path()).c_str(), "r", options.get()));
    if (!tiff) return {};
    return decode(tiff.get());
}

PixelBuffer KQVTIFFCodec::decode(TIFF* tiff) {
    char message[1024] = {};
    if (!TIFFRGBAImageOK(tiff, message)) return {};

    std::shared_ptr<ITIFFSupportedFormat> candidate = std::make_shared<TIFFRGBFormat>();
    if (!candidate->supports(tiff)) {
        candidate = std::make_shared<TIFFGreyFormat>();
        if (!candidate->supports(tiff)) return {};
    }
    format_ = candidate;
    keepIccProfile(tiff);

    uint32_t width = 0;
    uint32_t height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
        return {};
    }
    // The raster and the pixel buffer (up to four bytes a pixel) live side by side; together
    // they stay within the one buffer cap.
    constexpr uint64_t kMaxPixels = kMaxPixelBufferBytes / (2 * sizeof(uint32_t));
    if (width == 0 || height == 0 || uint64_t{width} * height > kMaxPixels) return {};
    // Zeroed, so that strips the reader skips over stay black instead of exposing old memory;
    // calloc leaves untouched pages unmapped, which matters for large declared sizes.
    std::unique_ptr<uint32_t, RasterFree> raster(
        static_cast<uint32_t*>(std::calloc(static_cast<std::size_t>(uint64_t{width} * height), sizeof(uint32_t))));
    if (!raster) return {};
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
    if (!TIFFReadRGBAImageOriented(tiff, width, height, raster.get(), orientation, 0)) return {};

    width_ = static_cast<int32_t>(width);
    height_ = static_cast<int32_t>(height);
    auto pixelFormat = static_cast<PixelFormat>(format_->pixelFormat());
    PixelBuffer pixels = allocatePixels(pixelFormat, width_, height_, stride_);
    format_->copyRaster(width_, height_, stride_, raster.get(), pixels.get());
    raster.reset();
    if (format_->dropAlphaIfOpaque(width_, height_, pixels, stride_)) return pixels;
    if (format_->isAlphaFormat()) unpremultiply(pixelFormat, width_, height_, stride_, pixels.get());
    return pixels;
}

void KQVTIFFCodec::keepIccProfile(TIFF* tiff) {
    uint32_t size = 0;
    void* data = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &size, &data) != 1 || size == 0 || !data) return;
    std::unique_ptr<uint8_t, MallocFree> profile(static_cast<uint8_t*>(std::malloc(size)));
    if (!profile) throw decoder_message::outOfMemory();
    std::memcpy(profile.get(), data, size);
    iccProfile_ = std::shared_ptr<uint8_t>(profile.release(), MallocFree());
    iccProfileSize_ = size;
}

}  // namespace kq::image

#pragma once

#include <cstdint>

namespace kq::image {

// Pixel layouts; the codes follow the PNG colour types, plus CMYK.
enum class PixelFormat : int32_t {
    Grey = 0,       // 1 byte per pixel
    RGB = 2,        // 3 bytes: R, G, B
    Indexed = 3,    // no pixel buffer: 1-byte palette indices in the index buffer
    GreyAlpha = 4,  // 4 bytes: grey copied into the first three, alpha last
    RGBAlpha = 6,   // 4 bytes: R, G, B, A
    CMYK = 8,       // 4 bytes: C, M, Y, K as the decoder delivers them
};

// Bytes per pixel in the pixel buffer; 0 for Indexed and unknown codes.
int32_t bytesPerPixel(PixelFormat format);

// Which loader a FastImage runs. Any other value gives an empty image.
enum DecodeMode : int32_t {
    DecodeNone = 0,
    DecodePNG = 1,
    DecodeJPEG = 2,
    DecodeTIFF = 3,
    DecodeBMP = 4,           // 32-bit images treated as without alpha
    DecodeBMPWithAlpha = 5,  // 32-bit images treated as with alpha
};

}  // namespace kq::image

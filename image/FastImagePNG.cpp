#include "image/FastImage.h"

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include <png.h>

#include "image/DecoderMessage.h"
#include "image/TagCodec.h"

namespace kq::image {

// libpng reports errors by longjmp. Every libpng call that can fail runs inside one of the
// step functions below, which arm the jump and hold nothing with a destructor, so a jump
// never skips one; C++ objects live in decodePNG's frame, which no jump crosses. Exceptions
// from our callbacks are parked in the session and rethrown once the step has returned.
namespace {

constexpr const char* kNotAPngFile = "Not a PNG file";
constexpr const char* kPngReadError = "PNG read error";
constexpr const char* kPaletteNotFound = "Palette not found";
constexpr const char* kSixteenBitColourKey = "Can't handle 16-bit PNG with simple transparency";

struct Session {
    InputStream* stream;
    TagPayload* payload;
    std::exception_ptr* failure;
};

// libpng owns the three structures; destroying them is the only cleanup they need.
class PngReadStructs {
public:
    PngReadStructs(Session* session);
    ~PngReadStructs() { png_destroy_read_struct(&png, &info, &endInfo); }
    PngReadStructs(const PngReadStructs&) = delete;
    PngReadStructs& operator=(const PngReadStructs&) = delete;

    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
};

[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// libpng allocates (and clears) a buffer of whatever length some chunk headers declare, up to
// 2 GiB, before it finds the data missing. Its legitimate buffers (a row of the widest image it
// accepts, a decompressed text or profile within its 8 MB chunk limit) stay far below this.
constexpr png_alloc_size_t kMaxLibraryAllocation = png_alloc_size_t{32} << 20;

png_voidp cappedMalloc(png_structp, png_alloc_size_t size) {
    return size <= kMaxLibraryAllocation ? std::malloc(size) : nullptr;
}

void libraryFree(png_structp, png_voidp pointer) { std::free(pointer); }

void onWarning(png_structp, png_const_charp) {}

void readData(png_structp png, png_bytep data, size_t length) {
    auto* session = static_cast<Session*>(png_get_io_ptr(png));
    bool complete = false;
    try {
        complete = session->stream->read(data, length) == length;
    } catch (...) {
        *session->failure = std::current_exception();
    }
    // A short read must not leave libpng looking at bytes that were never written.
    if (!complete) png_error(png, "read failed");
}

int readChunk(png_structp png, png_unknown_chunkp chunk) {
    if (!tag::isPngTagChunk(chunk->name, chunk->size)) return 0;
    auto* session = static_cast<Session*>(png_get_user_chunk_ptr(png));
    bool stored = false;
    try {
        session->payload->assign(chunk->data, static_cast<uint32_t>(chunk->size));
        stored = true;
    } catch (...) {
        *session->failure = std::current_exception();
    }
    return stored ? 1 : -1;
}

PngReadStructs::PngReadStructs(Session* session) {
    png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning, nullptr, cappedMalloc,
                                   libraryFree);
    if (!png) return;
    info = png_create_info_struct(png);
    endInfo = png_create_info_struct(png);
    png_set_read_fn(png, session, readData);
    png_set_read_user_chunk_fn(png, session, readChunk);
}

struct Header {
    png_uint_32 width;
    png_uint_32 height;
    int bitDepth;
    int colourType;
};

bool readInfo(png_structp png, png_infop info, Header* header) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_sig_bytes(png, 8);
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_IF_SAFE, nullptr, 0);
    png_read_info(png, info);
    png_get_IHDR(png, info, &header->width, &header->height, &header->bitDepth, &header->colourType, nullptr, nullptr,
                 nullptr);
    return true;
}

struct Transforms {
    bool strip16;
    bool pack;
    bool expandGrey;
    bool transparencyToAlpha;
    bool greyToRgb;
};

// Also switches on interlace handling, so that the row size it checks is the final one.
bool applyTransforms(png_structp png, png_infop info, const Transforms* wanted, png_size_t* rowBytes) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (wanted->strip16) png_set_strip_16(png);
    if (wanted->pack) png_set_packing(png);
    if (wanted->transparencyToAlpha) {
        png_set_expand(png);
    } else if (wanted->expandGrey) {
        png_set_expand_gray_1_2_4_to_8(png);
    }
    if (wanted->greyToRgb) png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    *rowBytes = png_get_rowbytes(png, info);
    return true;
}

bool readImage(png_structp png, png_infop endInfo, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    png_read_end(png, endInfo);
    return true;
}

// A stream failure inside a callback passes on unchanged; anything else is libpng's verdict.
[[noreturn]] void readFailed(const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
    throw DecoderMessage(kPngReadError);
}

}  // namespace

void FastImage::decodePNG(InputStream& stream) {
    png_byte signature[8] = {};
    stream.read(signature, sizeof signature);
    if (png_sig_cmp(signature, 0, sizeof signature) != 0) throw decoder_message::notOfItsKind(kNotAPngFile);

    std::exception_ptr failure;
    Session session{&stream, &tagPayload_, &failure};
    PngReadStructs structs(&session);
    if (!structs.png || !structs.info || !structs.endInfo) throw decoder_message::outOfMemory();

    Header header{};
    if (!readInfo(structs.png, structs.info, &header)) readFailed(failure);
    // libpng's own limits keep both within a million, far inside int32.
    width_ = static_cast<int32_t>(header.width);
    height_ = static_cast<int32_t>(header.height);
    bitsPerComponent_ = header.bitDepth;
    Transforms transforms{};
    transforms.strip16 = header.bitDepth == 16;

    switch (header.colourType) {
        case PNG_COLOR_TYPE_GRAY: pixelFormat_ = PixelFormat::Grey; break;
        case PNG_COLOR_TYPE_RGB: pixelFormat_ = PixelFormat::RGB; break;
        case PNG_COLOR_TYPE_PALETTE: pixelFormat_ = PixelFormat::Indexed; break;
        case PNG_COLOR_TYPE_GRAY_ALPHA: pixelFormat_ = PixelFormat::GreyAlpha; break;
        case PNG_COLOR_TYPE_RGB_ALPHA: pixelFormat_ = PixelFormat::RGBAlpha; break;
        default: throw DecoderMessage(kPngReadError);
    }

    png_size_t bufferRowBytes = 0;
    if (pixelFormat_ == PixelFormat::Indexed) {
        transforms.pack = header.bitDepth < 8;
        png_colorp colours = nullptr;
        int colourCount = 0;
        if (!png_get_PLTE(structs.png, structs.info, &colours, &colourCount) || colourCount <= 0) {
            throw DecoderMessage(kPaletteNotFound);
        }
        paletteSize_ = colourCount;
        palette_.reset(new (std::nothrow) uint8_t[std::size_t{4} * static_cast<std::size_t>(colourCount)]);
        if (!palette_) throw decoder_message::outOfMemory();
        for (int i = 0; i < colourCount; ++i) {
            uint8_t* entry = palette_.get() + 4 * i;
            entry[0] = colours[i].red;
            entry[1] = colours[i].green;
            entry[2] = colours[i].blue;
            entry[3] = 255;
        }
        png_bytep alphas = nullptr;
        int alphaCount = 0;
        if (png_get_tRNS(structs.png, structs.info, &alphas, &alphaCount, nullptr) && alphas && alphaCount > 0) {
            for (int i = 0; i < alphaCount && i < colourCount; ++i) palette_[4 * i + 3] = alphas[i];
            paletteHasAlpha_ = true;
        }
        stride_ = width_;
        std::size_t indexBytes = checkedBufferSize(width_, height_);
        if (budget_ != nullptr) indexLease_ = budget_->take(indexBytes);
        indexBuffer_.reset(new (std::nothrow) uint8_t[indexBytes]);
        if (!indexBuffer_) throw decoder_message::outOfMemory();
        bufferRowBytes = static_cast<png_size_t>(width_);
    } else {
        png_color_16p key = nullptr;
        if (png_get_tRNS(structs.png, structs.info, nullptr, nullptr, &key) && key) {
            if (header.bitDepth == 16) throw DecoderMessage(kSixteenBitColourKey);
            hasColourKey_ = true;
            colourKey_[0] = static_cast<uint8_t>(key->red);
            colourKey_[1] = static_cast<uint8_t>(key->green);
            colourKey_[2] = static_cast<uint8_t>(key->blue);
            colourKey_[3] = static_cast<uint8_t>(key->gray);
        }
        if (pixelFormat_ == PixelFormat::Grey && header.bitDepth < 8) {
            transforms.expandGrey = true;
            if (hasColourKey_) {
                // Below 8 bits the transparent grey becomes an alpha channel instead of a key.
                transforms.transparencyToAlpha = true;
                hasColourKey_ = false;
                std::memset(colourKey_, 0, sizeof colourKey_);
                pixelFormat_ = PixelFormat::GreyAlpha;
            }
        }
        transforms.greyToRgb = pixelFormat_ == PixelFormat::GreyAlpha;
        pixels_ = allocatePixels(pixelFormat_, width_, height_, stride_, budget_);
        bufferRowBytes = static_cast<png_size_t>(stride_);
    }

    png_size_t decodedRowBytes = 0;
    if (!applyTransforms(structs.png, structs.info, &transforms, &decodedRowBytes)) readFailed(failure);
    // The rows libpng will write must fit the rows allocated for them.
    if (decodedRowBytes > bufferRowBytes) throw DecoderMessage(kPngReadError);

    uint8_t* base = pixels_ ? pixels_.get() : indexBuffer_.get();
    std::vector<png_bytep> rows(static_cast<std::size_t>(height_));
    for (int32_t y = 0; y < height_; ++y) rows[static_cast<std::size_t>(y)] = base + std::ptrdiff_t{y} * stride_;
    if (!readImage(structs.png, structs.endInfo, rows.data())) readFailed(failure);

    if (bitsPerComponent_ == 16) bitsPerComponent_ = 8;
    if (isFullyOpaque(pixelFormat_, pixels_.get(), width_, height_, stride_)) {
        pixelFormat_ = dropOpaqueAlpha(pixelFormat_, pixels_, width_, height_, stride_);
    }
}

}  // namespace kq::image

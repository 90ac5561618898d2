#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/Exception.h"
#include "common/Failure.h"
#include "common/FileInputStream.h"
#include "common/InputFile.h"
#include "common/ReplacementFile.h"
#include "image/DecoderTable.h"
#include "image/ImageTag.h"
#include "image/PixelFormat.h"
#include "image/RasterImage.h"
#include "image/TagCodec.h"
#include "image/TagPayload.h"
#include "image/UnsupportedJpeg.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

using image::tag::Bytes;
using image::tag::TagPlace;

// The copy of everything around the tag goes through one buffer of this size, whatever the
// image's size.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

// Reads of the image at given offsets through its one open file, never past the size it had
// when opened; a read that comes up short means the file shrank since.
class ImageBytes : public image::tag::RandomAccessImage {
public:
    explicit ImageBytes(const InputFile& file) : file_(file) {}
    uint64_t size() const override { return file_.size(); }
    bool read(uint64_t offset, void* buffer, std::size_t count) const override {
        if (offset > size() || count > size() - offset) return false;
        ssize_t got = file_.readAt(offset, buffer, count);
        if (got < 0) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        if (static_cast<std::size_t>(got) != count) image::tag::damaged("the file changed while it was read");
        return true;
    }
    // Bytes [from, to) into the new file, a buffer at a time.
    void copyTo(ReplacementFile& out, uint64_t from, uint64_t to, Bytes& buffer) const {
        while (from < to) {
            std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), to - from));
            if (!read(from, buffer.data(), count)) image::tag::damaged("the file changed while it was read");
            out.write(buffer.data(), count);
            from += count;
        }
    }

private:
    const InputFile& file_;
};

// The payload to write: the stored one (its other bits and bytes kept) with the named fields set.
Bytes newPayload(const TagRequest& request, const TagPlace& stored) {
    Bytes payload = stored.found() && !stored.payload.empty() ? stored.payload : Bytes{0};
    if (request.optimized) image::tag::setOptimized(payload, *request.optimized);
    if (request.settings.jpegQuality) image::tag::setJpegQuality(payload, *request.settings.jpegQuality);
    return payload;
}

// The image with the stored tag replaced by piece, or piece inserted where a new tag goes,
// streamed from the original into the new file.
void writeTagPiece(ReplacementFile& out, const ImageBytes& image, const TagPlace& place, const Bytes& piece) {
    uint64_t from = place.found() ? place.begin : place.insertAt;
    uint64_t to = place.found() ? place.end : place.insertAt;
    Bytes buffer(static_cast<std::size_t>(std::min<uint64_t>(kCopyBuffer, std::max<uint64_t>(image.size(), 1))));
    image.copyTo(out, 0, from, buffer);
    out.write(piece.data(), piece.size());
    image.copyTo(out, to, image.size(), buffer);
    out.commit();
}

// Why the image's tag, as the reader takes it (the decoder's verdict on the whole image), is not
// the one requested; empty when it is.
std::string imageTagMismatch(const TagRequest& request, const image::TagPayload& payload) {
    if (payload.empty()) return "the new file holds no tag";
    if (request.optimized && payload.isOptimized() != *request.optimized) {
        return std::string("its optimized bit reads ") + (payload.isOptimized() ? "on" : "off");
    }
    if (request.settings.jpegQuality && payload.jpegQuality() != *request.settings.jpegQuality) {
        return "its JPEG quality reads " + std::to_string(payload.jpegQuality());
    }
    return {};
}

std::string imageReadBack(const TagRequest& request, const std::shared_ptr<const InputFile>& written, bool png) {
    image::TagPayload payload;
    try {
        FileInputStream stream(written);
        if (png) {
            image::RasterImage image(stream, image::DecodePNG, image::decoders::kPng, false);
            payload = image.tagPayload();
        } else {
            payload = image::readJpegTagByDecoding(stream);
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        return "the new image does not decode (" + currentFailure().detail + ")";
    }
    return imageTagMismatch(request, payload);
}

// The reader takes an image's tag from a decode of the whole image, so a tag written into one
// the decoder cannot read would never read back. That is found out from the original, before a
// byte is written, and said of the original: a well-formed JPEG of a coding the decoder lacks is
// unsupported (as the scan classes it), anything else that does not decode is damaged.
void requireDecodableOriginal(const std::shared_ptr<const InputFile>& file, bool png) {
    std::string why;
    try {
        FileInputStream stream(file);
        if (png) {
            image::RasterImage image(stream, image::DecodePNG, image::decoders::kPng, false);
        } else {
            image::readJpegTagByDecoding(stream);
        }
        return;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        why = currentFailure().detail;
    }
    bool unsupported = false;
    if (!png) {
        try {
            FileInputStream stream(file);
            unsupported = image::isUnsupportedJpeg(stream);
        } catch (const Exception&) {
            unsupported = false;
        }
    }
    if (unsupported) {
        throw because(ReadFailure::kUnsupported,
                      IOException(Exception::text(
                          "the image's coding is not supported: 12-bit samples, lossless or hierarchical JPEG")));
    }
    throw because(ReadFailure::kDamaged, IOException(Exception::text("the original image does not decode: " + why)));
}

}  // namespace

std::optional<std::string> imageUsageError(const TagRequest& request) {
    if (!kinds::hasImageTag(kindOfFile(request.file))) {
        if (request.optimized) return "--optimized applies to JPEG and PNG images only";
        return std::nullopt;
    }
    const SettingsChanges& s = request.settings;
    if (request.version || request.lastOptimizedSize || request.pdf.any() || s.crop || s.flatten || s.allowResizing ||
        s.allowJPEG || s.dpi || s.targetWidth || s.targetHeight) {
        return "an image's tag keeps only --optimized and --jpeg-quality";
    }
    return std::nullopt;
}

void writeJpegTag(const TagRequest& request, WriteOutcome& /*outcome*/) {
    // The one open of the image: its header is walked, and its bytes copied, through it.
    std::shared_ptr<const InputFile> file = openNamedFile(request);
    ImageBytes image(*file);
    TagPlace place = image::tag::locateJpegTag(image);
    requireDecodableOriginal(file, false);
    ReplacementFile out(request.file, FileSystemOps::current(), file->descriptor());
    Bytes payload = newPayload(request, place);
    if (payload.size() > image::tag::kMaxJpegPayload)
        image::tag::damaged("the stored tag is longer than a segment holds");
    writeTagPiece(out, image, place, image::tag::jpegTagSegment(payload));
}

void writePngTag(const TagRequest& request, WriteOutcome& /*outcome*/) {
    std::shared_ptr<const InputFile> file = openNamedFile(request);
    ImageBytes image(*file);
    TagPlace place = image::tag::locatePngTag(image);
    requireDecodableOriginal(file, true);
    ReplacementFile out(request.file, FileSystemOps::current(), file->descriptor());
    writeTagPiece(out, image, place, image::tag::pngTagChunk(newPayload(request, place)));
}

std::string readBackJpegTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    return imageReadBack(request, written, false);
}

std::string readBackPngTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    return imageReadBack(request, written, true);
}

}  // namespace kq::tagwrite

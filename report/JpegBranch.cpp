#include "report/FileTagReader.h"

#include <algorithm>
#include <string>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "filetype/FileType.h"
#include "image/ImageTag.h"
#include "image/PngChunkReader.h"
#include "image/RasterImage.h"
#include "image/TagPayload.h"
#include "image/UnsupportedJpeg.h"
#include "report/ReportColumns.h"

namespace kq::report {

namespace {

// The tag of an image file: from its header alone, or by decoding the whole image, since only
// a file that decodes as a whole counts (a tag in front of fatally corrupt data is not reported).
// Any failure means no tag, and says why; one that is not the file's (no temporary file) is
// rethrown.
ReadFailure readImageTag(const std::shared_ptr<const InputFile>& file, image::TagPayload (*fromHeader)(InputStream&),
                         image::TagPayload (*byDecoding)(InputStream&, const ImageReading&),
                         const ImageReading& reading, image::TagPayload& payload) {
    try {
        FileInputStream stream(file);
        payload = reading.headerOnly ? fromHeader(stream) : byDecoding(stream, reading);
        return ReadFailure::kNone;
    } catch (const TempFileCreationException&) {
        throw;
    } catch (...) {
        return currentReadFailure(ReadFailure::kDamaged);
    }
}

image::TagPayload decodedJpegTag(InputStream& stream, const ImageReading& reading) {
    return image::readJpegTagByDecoding(stream, reading.pixelBudget);
}

image::TagPayload decodedPngTag(InputStream& stream, const ImageReading& reading) {
    image::RasterImage image(stream, image::DecodePNG, *reading.decoders, false, reading.pixelBudget);
    return image.tagPayload();
}

// Why the type check did not take the file for a JPEG: one that begins with a JPEG's
// start-of-image and a marker is cut short or damaged in its header; one that does not open
// says why; anything else is another kind of file.
ReadFailure whyNotAJpeg(const std::shared_ptr<const InputFile>& file) {
    try {
        FileInputStream stream(file);
        unsigned char head[3] = {};
        bool jpegStart =
            stream.read(head, sizeof head) == sizeof head && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
        return jpegStart ? ReadFailure::kDamaged : ReadFailure::kNotOfItsKind;
    } catch (...) {
        return currentReadFailure(ReadFailure::kNotOfItsKind);
    }
}

// A JPEG the decoder failed on is damaged unless it is well formed and of a coding the decoder
// lacks (lossless, hierarchical, 12-bit samples).
ReadFailure whyTheJpegFailed(const std::shared_ptr<const InputFile>& file, ReadFailure failure) {
    if (failure != ReadFailure::kDamaged) return failure;
    try {
        FileInputStream stream(file);
        return image::isUnsupportedJpeg(stream) ? ReadFailure::kUnsupported : failure;
    } catch (...) {
        return failure;
    }
}

bool beginsLikeAPng(const std::shared_ptr<const InputFile>& file) {
    try {
        FileInputStream stream(file);
        unsigned char head[8] = {};
        return stream.read(head, sizeof head) == sizeof head &&
               std::equal(head, head + 8, image::kPngSignature.begin());
    } catch (...) {
        return true;  // not known to be otherwise
    }
}

}  // namespace

void FileTagReader::readJpeg() {
    try {
        writeNameColumns();
        if (!file()) return;
        bool isJpeg = false;
        try {
            isJpeg = filetype::FileType(file_).type() == filetype::FileType::JpegImage;
        } catch (...) {
            failure_ = currentReadFailure(ReadFailure::kDamaged);
            return;
        }
        if (!isJpeg) {
            failure_ = whyTheJpegFailed(file_, whyNotAJpeg(file_));
            return;
        }
        image::TagPayload payload;
        failure_ = whyTheJpegFailed(
            file_, readImageTag(file_, image::readJpegTagFromHeader, decodedJpegTag, images_, payload));
        if (failure_ == ReadFailure::kNone) writeImageTag(payload);
    } catch (const TempFileCreationException& failure) {
        noteTemporaryFileFailure(failure);
    } catch (...) {
        absorbFailure();
    }
}

void FileTagReader::readPng() {
    try {
        writeNameColumns();
        if (!file()) return;
        image::TagPayload payload;
        failure_ = readImageTag(file_, image::readPngTagFromHeader, decodedPngTag, images_, payload);
        if (failure_ == ReadFailure::kNone) writeImageTag(payload);
        // What breaks the decoder's first read may be a file that was never a PNG.
        if (failure_ == ReadFailure::kDamaged && !beginsLikeAPng(file_)) failure_ = ReadFailure::kNotOfItsKind;
    } catch (const TempFileCreationException& failure) {
        noteTemporaryFileFailure(failure);
    } catch (...) {
        absorbFailure();
    }
}

// Images carry only the optimized flag and the JPEG quality.
void FileTagReader::writeImageTag(const image::TagPayload& payload) {
    writeCurrentSize();
    int quality = payload.jpegQuality();
    // Built as strings rather than assigned from literals, which GCC 12 misreads (-Wrestrict).
    values_[report::kJpegQuality] = quality != 0 ? numberText(quality) : std::string();
    if (payload.isOptimized()) values_[report::kOptimized] = std::string(1, 'Y');
}

}  // namespace kq::report

#include "tools/kqtagread/FileTagReader.h"

#include <string>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "filetype/FileType.h"
#include "image/ImageTag.h"
#include "image/RasterImage.h"
#include "image/TagPayload.h"
#include "tools/kqtagread/ReportColumns.h"

namespace kq {

namespace {

// The tag of an image file: from its header alone, or by decoding the whole image, since only
// a file that decodes as a whole counts (a tag in front of fatally corrupt data is not reported).
// Any failure means no tag; one that is not the file's (no temporary file) is rethrown.
bool readImageTag(const std::shared_ptr<const InputFile>& file, int32_t mode, TagPayload (*fromHeader)(InputStream&),
                  const ImageReading& reading, TagPayload& payload) {
    try {
        FileInputStream stream(file);
        if (reading.headerOnly) {
            payload = fromHeader(stream);
        } else {
            RasterImage image(stream, mode, false, reading.pixelBudget);
            stream.close();
            payload = image.tagPayload();
        }
        return true;
    } catch (const TempFileCreationException&) {
        throw;
    } catch (...) {
        return false;
    }
}

}  // namespace

void FileTagReader::readJpeg() {
    try {
        writeNameColumns();
        if (!file()) return;
        bool isJpeg = false;
        try {
            isJpeg = FileType(file_).type() == FileType::JpegImage;
        } catch (...) {}
        TagPayload payload;
        if (isJpeg && readImageTag(file_, DecodeJPEG, readJpegTagFromHeader, images_, payload)) {
            writeImageTag(payload);
        }
    } catch (const TempFileCreationException& failure) {
        noteTemporaryFileFailure(failure);
    } catch (...) {}
}

void FileTagReader::readPng() {
    try {
        writeNameColumns();
        if (!file()) return;
        TagPayload payload;
        if (readImageTag(file_, DecodePNG, readPngTagFromHeader, images_, payload)) writeImageTag(payload);
    } catch (const TempFileCreationException& failure) {
        noteTemporaryFileFailure(failure);
    } catch (...) {}
}

// Images carry only the optimized flag and the JPEG quality.
void FileTagReader::writeImageTag(const TagPayload& payload) {
    writeCurrentSize();
    int quality = payload.jpegQuality();
    // Built as strings rather than assigned from literals, which GCC 12 misreads (-Wrestrict).
    values_[report::kJpegQuality] = quality != 0 ? numberText(quality) : std::string();
    if (payload.isOptimized()) values_[report::kOptimized] = std::string(1, 'Y');
}

}  // namespace kq

#include "tools/kqtagread/FileTagReader.h"

#include <string>

#include "common/FileInputStream.h"
#include "filetype/FileType.h"
#include "image/ImageTag.h"
#include "image/RasterImage.h"
#include "image/TagPayload.h"
#include "tools/kqtagread/ReportColumns.h"

namespace kq {

void FileTagReader::readJpeg() {
    try {
        writeNameColumns();
        TagPayload payload;
        try {
            if (FileType(path_).type() != FileType::JpegImage) return;
            FileInputStream stream(path_);
            if (images_.headerOnly) {
                payload = readJpegTagFromHeader(stream);
            } else {
                // Only a file that decodes as a whole counts: a tag in front of fatally corrupt
                // scan data is not reported.
                RasterImage image(stream, DecodeJPEG, false);
                stream.close();
                payload = image.tagPayload();
            }
        } catch (...) {
            return;
        }
        writeImageTag(payload);
    } catch (...) {
    }
}

void FileTagReader::readPng() {
    try {
        writeNameColumns();
        TagPayload payload;
        try {
            FileInputStream stream(path_);
            if (images_.headerOnly) {
                payload = readPngTagFromHeader(stream);
            } else {
                RasterImage image(stream, DecodePNG, false);
                stream.close();
                payload = image.tagPayload();
            }
        } catch (...) {
            return;
        }
        writeImageTag(payload);
    } catch (...) {
    }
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

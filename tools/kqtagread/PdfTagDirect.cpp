/*
 * Reads a PDF's tag by one direct library call, which gets the caller's records and failure by
 * address.
 */
#include "kqpdf/TagInterface.h"
#include "tools/kqtagread/PdfTagSource.h"

namespace kq {

bool readPdfTag(const std::filesystem::path& path, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
                PDFVersionInfo& version, ReadFailure& failure) {
    return pdftag::readTag(path, settings, lastOptimizedSize, version, &failure);
}

}  // namespace kq

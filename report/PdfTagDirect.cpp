/*
 * Reads the PDF's tag in process, handing on the address of the caller's failure so that the
 * reason can reach the row.
 */
#include "kqpdf/TagInterface.h"
#include "report/PdfTagSource.h"

namespace kq::report {

bool readPdfTag(const std::shared_ptr<const InputFile>& file, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
                PDFVersionInfo& version, ReadFailure& failure) {
    return pdf::tag::readTag(file, settings, lastOptimizedSize, version, &failure);
}

}  // namespace kq::report

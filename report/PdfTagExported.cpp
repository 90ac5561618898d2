#include <filesystem>

#include "report/PdfTagSource.h"

namespace kq::report {

bool readPdfTag(const std::shared_ptr<const InputFile>& file, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
                PDFVersionInfo& version, ReadFailure&) {
    std::filesystem::path name = file->nameForLibraries();
    // The exported function tells no reason; kqtagread prints none.
    return KQPDFTagRead(name.c_str(), &settings, &lastOptimizedSize, &version);
}

}  // namespace kq::report

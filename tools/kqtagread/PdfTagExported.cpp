#include "tools/kqtagread/PdfTagSource.h"

namespace kq {

bool readPdfTag(const std::filesystem::path& path, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
                PDFVersionInfo& version, ReadFailure&) {
    // The exported function tells no reason; kqtagread prints none.
    return KQPDFTagRead(path.c_str(), &settings, &lastOptimizedSize, &version);
}

}  // namespace kq

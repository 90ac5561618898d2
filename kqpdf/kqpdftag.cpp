// The library's whole exported surface. Nothing may throw across it.
#include "kqpdf/kqpdftag/kqpdftag.h"

#include "kqpdf/TagInterface.h"

extern "C" {

KQPDFTAG_API bool KQPDFTagRead(const KQPDFPathChar* path, PDFSettingsInfo* settings, int64_t* lastOptimizedSize,
                               PDFVersionInfo* version) {
    if (path == nullptr || settings == nullptr || lastOptimizedSize == nullptr || version == nullptr) return false;
    try {
        // Building the path object from the characters may throw before readTag() is entered,
        // hence the catch around a noexcept call.
        return kq::pdf::tag::readTag(path, *settings, *lastOptimizedSize, *version);
    } catch (...) {
        return false;
    }
}

KQPDFTAG_API bool KQPDFTagIsAlreadyOptimized(const KQPDFPathChar* path) {
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
    // Only the success of the read matters; the values are dropped.
    return KQPDFTagRead(path, &settings, &size, &version);
}

KQPDFTAG_API bool KQPDFTagWrite(const KQPDFPathChar* path, const PDFSettingsInfo* settings, bool server) {
    if (path == nullptr || *path == '\0' || settings == nullptr) return false;
    try {
        int passes = 0;
        // `passes` is required by the call but not reported. The default strategy applies, so a
        // signed PDF gets an incremental update.
        return kq::pdf::tag::writeTag(path, *settings, server, passes);
    } catch (...) {
        return false;
    }
}
}

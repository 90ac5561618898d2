#include "kqpdf/KQPDF.h"

#include "kqpdf/XmpToolkit.h"

namespace kq {

KQPDF::KQPDF() : started_(start()) {}

KQPDF::~KQPDF() {
    if (started_) stop();
}

bool KQPDF::start() { return XmpToolkit::acquire(); }

void KQPDF::stop() { XmpToolkit::release(); }

std::unique_ptr<PdfDocument> KQPDF::openDocument(const std::filesystem::path& path) const {
    if (!started_) return nullptr;
    std::unique_ptr<PdfDocument> document = PdfDocument::open(path);
    if (document && (!document->allowsContentCopying() || !document->allowsAccessibility())) document.reset();
    return document;
}

bool KQPDF::closeDocument(std::unique_ptr<PdfDocument>& document) const {
    bool wasOpen = document != nullptr;
    document.reset();
    return wasOpen;
}

bool KQPDF::saveDocument(PdfDocument& document, const std::filesystem::path& path, bool linearize) const {
    // qpdf writes the version it read (raising it only where encryption demands) and checks
    // the new file for it, so the version needs no separate hand-over here.
    return document.save(path, linearize);
}

}  // namespace kq

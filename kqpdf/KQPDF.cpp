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
    std::unique_ptr<PendingSave> pending = saveDocumentBeside(document, path, linearize);
    return pending && pending->commit();
}

std::unique_ptr<PendingSave> KQPDF::saveDocumentBeside(PdfDocument& document, const std::filesystem::path& path,
                                                       bool linearize) const {
    std::optional<std::pair<int, int>> version = document.version();
    if (!version) return nullptr;
    return document.saveBeside(path, linearize, *version);
}

}  // namespace kq

/*
 * Ties the XMP toolkit's start-up to the lifetime of an object and puts the checks around opening
 * and saving documents. Each way of opening first requires that the toolkit started, then lets
 * PdfDocument open the file, and ends in checkedDocument(), which turns away documents whose
 * permissions forbid the work. Saving goes through saveDocumentBeside(), whose result takes effect
 * on commit().
 */
#include "kqpdf/KQPDF.h"

#include "kqpdf/XmpToolkit.h"

namespace kq::pdf {

KQPDF::KQPDF() : started_(start()) {}

KQPDF::~KQPDF() {
    // Releases only what the constructor acquired; otherwise a failed start would take away a use
    // that another holder counts on.
    if (started_) stop();
}

bool KQPDF::start() { return XmpToolkit::acquire(); }

void KQPDF::stop() { XmpToolkit::release(); }

std::unique_ptr<PdfDocument> KQPDF::openDocument(const std::filesystem::path& path, TagWriteFailure* failure) const {
    if (!started_) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kSystemError, "the XMP toolkit did not start");
        return nullptr;
    }
    std::shared_ptr<const InputFile> file = PdfDocument::openFile(path, failure);
    // The other overload runs the permission check, so it is not repeated here.
    return file ? openDocument(file, failure) : nullptr;
}

std::unique_ptr<PdfDocument> KQPDF::openDocument(const std::shared_ptr<const InputFile>& file,
                                                 TagWriteFailure* failure) const {
    if (!started_) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kSystemError, "the XMP toolkit did not start");
        return nullptr;
    }
    return checkedDocument(PdfDocument::open(file, failure), failure);
}

std::unique_ptr<PdfDocument> KQPDF::openDocumentForUpdate(const std::shared_ptr<const InputFile>& file,
                                                          TagWriteFailure* failure) const {
    if (!started_) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kSystemError, "the XMP toolkit did not start");
        return nullptr;
    }
    return checkedDocument(PdfDocument::openForUpdate(file, failure), failure);
}

std::unique_ptr<PdfDocument> KQPDF::checkedDocument(std::unique_ptr<PdfDocument> document,
                                                    TagWriteFailure* failure) const {
    if (!document) return nullptr;
    // Content copying is tested first, so a document that denies both is reported for that alone.
    const char* denied = !document->allowsContentCopying()  ? "content copying"
                         : !document->allowsAccessibility() ? "accessibility"
                                                            : nullptr;
    if (denied != nullptr) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kPermissionsDeny, denied);
        document.reset();
    }
    return document;
}

// Tells whether there was a document to close. The caller's pointer is null afterwards, so a
// second call returns false.
bool KQPDF::closeDocument(std::unique_ptr<PdfDocument>& document) const {
    bool wasOpen = document != nullptr;
    document.reset();
    return wasOpen;
}

bool KQPDF::saveDocument(PdfDocument& document, const std::filesystem::path& path, bool linearize) const {
    std::unique_ptr<PendingSave> pending = saveDocumentBeside(document, path, linearize);
    // A save that could not be prepared is null and counts as failed, without a commit.
    return pending && pending->commit();
}

std::unique_ptr<PendingSave> KQPDF::saveDocumentBeside(PdfDocument& document, const std::filesystem::path& path,
                                                       bool linearize, TagWriteFailure* failure) const {
    // The version is settled before anything is written, as saveBeside() needs it.
    std::optional<std::pair<int, int>> version = document.version();
    if (!version) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kDamaged, "its header names no PDF version");
        return nullptr;
    }
    return document.saveBeside(path, linearize, *version, failure);
}

}  // namespace kq::pdf

#pragma once

#include <filesystem>
#include <memory>

#include "kqpdf/PdfDocument.h"
#include "kqpdf/TagWriteFailure.h"

namespace kq::pdf {

// Holds one use of the PDF library for its lifetime, and opens, closes and saves documents.
class KQPDF {
public:
    KQPDF();
    virtual ~KQPDF();
    KQPDF(const KQPDF&) = delete;
    KQPDF& operator=(const KQPDF&) = delete;

    // The XMP toolkit's start-up, counted so that it ends with the last user on any thread.
    static bool start();
    static void stop();

    bool started() const { return started_; }

    // nullptr when the file does not open or denies content copying or accessibility; then
    // `failure`, when given, says which.
    std::unique_ptr<PdfDocument> openDocument(const std::filesystem::path& path,
                                              TagWriteFailure* failure = nullptr) const;
    // The same over a file the caller opened, read through it only.
    std::unique_ptr<PdfDocument> openDocument(const std::shared_ptr<const InputFile>& file,
                                              TagWriteFailure* failure = nullptr) const;
    // The same without repair, for an incremental update (PdfDocument::openForUpdate).
    std::unique_ptr<PdfDocument> openDocumentForUpdate(const std::shared_ptr<const InputFile>& file,
                                                       TagWriteFailure* failure = nullptr) const;
    bool closeDocument(std::unique_ptr<PdfDocument>& document) const;
    bool saveDocument(PdfDocument& document, const std::filesystem::path& path, bool linearize) const;
    std::unique_ptr<PendingSave> saveDocumentBeside(PdfDocument& document, const std::filesystem::path& path,
                                                    bool linearize, TagWriteFailure* failure = nullptr) const;

private:
    std::unique_ptr<PdfDocument> checkedDocument(std::unique_ptr<PdfDocument> document, TagWriteFailure* failure) const;

    bool started_ = false;
};

}  // namespace kq::pdf

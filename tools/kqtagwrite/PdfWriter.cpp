#include <cstdint>
#include <memory>
#include <string>

#include "common/Exception.h"
#include "common/Failure.h"
#include "common/InputFile.h"
#include "kqpdf/PdfSignature.h"
#include "kqpdf/TagInterface.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

bool setServer(TagRequest& request, std::string_view) {
    request.pdf.server = true;
    return true;
}

bool setDesktop(TagRequest& request, std::string_view) {
    request.pdf.server = false;
    return true;
}

std::optional<std::string> kindUsageError(const TagRequest& request) {
    if (!isPdfDocument(request.file)) {
        if (request.pdf.any())
            return "--server, --desktop, --level, --amount and --delete-piece-info apply to PDFs only";
        if (request.incremental) return "--incremental applies to PDFs only";
        return std::nullopt;
    }
    // A PDF's tag always records version 7.9.9 and the size the write itself produces.
    if (request.version) return "--tag-version does not apply to a PDF: its tag records version 7.9.9";
    if (request.lastOptimizedSize) return "--last-optimized-size does not apply to a PDF: the size is measured";
    const SettingsChanges& s = request.settings;
    if (s.crop || s.flatten || s.jpegQuality || s.dpi || s.targetWidth || s.targetHeight) {
        return "a PDF's tag keeps only --allow-jpeg, --allow-resizing, --delete-piece-info, --level and --amount";
    }
    return std::nullopt;
}

void writePdfTag(const TagRequest& request, WriteOutcome& outcome) {
    // One open of the document: the signature check, the stored tag's read and every pass of the
    // write read through it, and the new file replaces only that file. Its refusals (missing,
    // a folder, a FIFO, a device, a kernel file) are worded as for every other kind.
    std::shared_ptr<const InputFile> file = openNamedFile(request);
    pdf::TagWriteFailure failure;
    // Looked at before the write changes what it would find. A signed PDF is updated, which keeps
    // its signature; a full rewrite would break it.
    bool isSigned = isDigitallySigned(file);
    // A certification that permits no change (DocMDP P=1) is broken by any update, ours included:
    // validators report the changed Info and metadata as a violation.
    if (isSigned && pdf::certificationPermissions(file) == 1) {
        if (!request.breakSignatures) {
            throw SignedFileRefusal(
                "the PDF is certified with no changes permitted (DocMDP P=1); writing the tag would break its "
                "certification (--break-signatures writes it anyway)");
        }
        outcome.brokeSignature = true;
    }
    // Settings and edition start from the stored tag, if there is one.
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
    bool server = pdf::tag::readTag(file, settings, size, version) && version.server;
    if (request.pdf.server) server = *request.pdf.server;
    if (request.settings.allowJPEG) settings.allowJPEG = *request.settings.allowJPEG;
    if (request.settings.allowResizing) settings.allowResizing = *request.settings.allowResizing;
    if (request.pdf.deletePieceInfo) settings.deletePieceInfo = *request.pdf.deletePieceInfo;
    if (request.pdf.level) settings.level = *request.pdf.level;
    if (request.pdf.amount) settings.amount = *request.pdf.amount;
    // The library's C functions answer true or false; its C++ side also says why.
    int passes = 0;
    using pdf::tag::WriteStrategy;
    WriteStrategy strategy = isSigned || request.incremental ? WriteStrategy::kIncremental : WriteStrategy::kRewrite;
    if (pdf::tag::writeTag(file, settings, server, passes, &failure, strategy)) return;
    // A signed file whose update cannot be built is rewritten, repaired on the way, only when
    // asked; with --incremental only an update was asked for, so no rewrite is offered.
    bool rewriteInstead =
        isSigned && failure.cause == pdf::TagWriteFailure::Cause::kDamagedCrossReference && !request.incremental;
    if (rewriteInstead && !request.breakSignatures) {
        Failure refused = failure.failure();
        refused.what = failure.describe() +
                       "; the file is digitally signed, and a full rewrite would break its signature "
                       "(--break-signatures writes it anyway)";
        refused.detail.clear();
        throw WordedFailure(std::move(refused));
    }
    if (rewriteInstead) {
        failure = pdf::TagWriteFailure();
        if (pdf::tag::writeTag(file, settings, server, passes, &failure, WriteStrategy::kRewrite)) {
            outcome.brokeSignature = true;
            return;
        }
    }
    throw WordedFailure(failure.failure());
}

std::string readBackPdfTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
    if (!pdf::tag::readTag(written, settings, size, version)) return "the new file holds no tag that reads";
    if (version.major != 7 || version.minor != 9 || version.build != 9) {
        return "its version reads " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
               std::to_string(version.build);
    }
    if (request.pdf.server && version.server != *request.pdf.server) {
        return std::string("its edition reads ") + (version.server ? "server" : "desktop");
    }
    const SettingsChanges& s = request.settings;
    const PdfChanges& p = request.pdf;
    if ((s.allowJPEG && settings.allowJPEG != *s.allowJPEG) ||
        (s.allowResizing && settings.allowResizing != *s.allowResizing) ||
        (p.deletePieceInfo && settings.deletePieceInfo != *p.deletePieceInfo) ||
        (p.level && settings.level != *p.level) || (p.amount && settings.amount != *p.amount)) {
        return "its settings read otherwise than written";
    }
    if (static_cast<uint64_t>(size) != written->size()) {
        return "it records the size " + std::to_string(size) + ", not the file's " + std::to_string(written->size());
    }
    return {};
}

}  // namespace kq::tagwrite

#include "tools/kqtagwrite/TagWriters.h"

#include <array>
#include <cerrno>
#include <new>

#include "common/Exception.h"
#include "common/Failure.h"
#include "common/PathText.h"
#include "common/SystemFiles.h"
#include "common/TrustedPath.h"

namespace kq::tagwrite {

namespace {

constexpr std::array kWriters = {
    TagWriter{"Office", "not an Office document: neither a compound file nor an OOXML package", kinds::Writer::kOffice,
              writeOfficeTag, readBackOfficeTag},
    TagWriter{"PDF", "not a PDF", kinds::Writer::kPdf, writePdfTag, readBackPdfTag},
    TagWriter{"JPEG", "not a JPEG image", kinds::Writer::kJpeg, writeJpegTag, readBackJpegTag},
    TagWriter{"PNG", "not a PNG image", kinds::Writer::kPng, writePngTag, readBackPngTag},
};

std::string plainWords(const TagWriter& writer, ReadFailure failure) {
    switch (failure) {
        case ReadFailure::kVanished: return "no such file";
        case ReadFailure::kPermissionDenied: return "permission denied";
        case ReadFailure::kNotOfItsKind: return writer.notOfItsKind;
        case ReadFailure::kDamaged: return "the file is damaged";
        case ReadFailure::kEncrypted: return "the file is encrypted or password-protected";
        case ReadFailure::kTooLarge: return "the file is too large for the limits";
        case ReadFailure::kUnsupported: return "the file is of a form this program does not support";
        case ReadFailure::kNone: break;
    }
    return "the tag was not written";
}

}  // namespace

std::shared_ptr<const InputFile> openNamedFile(const TagRequest& request) {
    std::shared_ptr<const InputFile> file;
    if (request.resolved) {
        file = std::make_shared<const InputFile>(*request.resolved, request.file);
    } else {
        // Resolved here when the caller did not: the same rule for the links on the way.
        TrustedPath resolved(request.file, request.replacement.links);
        if (!resolved.refusal().empty()) throw ReplacementRefusedException(Exception::text(resolved.refusal()));
        file = std::make_shared<const InputFile>(resolved, request.file);
    }
    // A package's or a compound file's reader reads through a duplicate of it, the rewrite's read
    // descriptor; where the commit must leave no handle on the original, it turns this one too.
    ReplacementScope::readThrough(file);
    return file;
}

std::string readBackFailure(const TagWriter& writer, const TagRequest& request, int descriptor) {
    std::string failure;
    try {
        // A description of its own would conflict with the lock the new file carries.
        int fd = duplicateDescriptor(descriptor);
        if (fd < 0) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        auto written = std::make_shared<const InputFile>(fd, request.file);
        failure = writer.readBack(request, written);
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception&) {
        failure = "it cannot be read (" + currentFailure().detail + ")";
    }
    if (failure.empty()) return failure;
    return "the tag does not read back from the new file: " + failure;
}

kinds::ExtensionKind kindOfFile(const std::filesystem::path& file) {
    // Every kind the writer serves, those a scan reads only on request too.
    return kinds::kindOfPath(pathText(file.filename()), true);
}

bool isOfficeDocument(const std::filesystem::path& file) { return kinds::isOffice(kindOfFile(file)); }
bool isPdfDocument(const std::filesystem::path& file) { return kindOfFile(file) == kinds::ExtensionKind::kPdf; }

const TagWriter* writerFor(const std::filesystem::path& file) {
    const kinds::KindRow* row = kinds::rowOf(kindOfFile(file));
    if (row == nullptr || row->writer == kinds::Writer::kNone) return nullptr;
    for (const TagWriter& writer : kWriters) {
        if (writer.serves == row->writer) return &writer;
    }
    return nullptr;
}

Failure failureOfWrite(const TagWriter& writer, const std::exception_ptr& exception) {
    Failure failure = failureOf(exception);
    if (!failure.what.empty()) return failure;
    try {
        std::rethrow_exception(exception);
    } catch (const EntryInZipNotFoundException&) {
        failure.what = "the package lacks a part that it needs";
    } catch (const std::bad_alloc&) {
        failure.what = "out of memory";
        failure.detail.clear();
    } catch (const Exception&) {
        failure.what = plainWords(writer, failure.reason);
    } catch (const std::exception&) {
        // A standard exception's own words are the whole of what is known.
        failure.what = failure.detail.empty() ? "the tag was not written" : failure.detail;
        failure.detail.clear();
    } catch (...) {
        failure.what = "the tag was not written";
    }
    return failure;
}

}  // namespace kq::tagwrite

#include "kqpdf/TagInterface.h"

#include <string_view>
#include <system_error>

#include "common/Exception.h"
#include "common/InputFile.h"
#include "common/SystemFiles.h"

#include "kqpdf/KQPDFMetadataWriter.h"
#include "kqpdf/KQPDFTag.h"
#include "kqpdf/PdfSignature.h"

namespace kq::pdf::tag {

namespace {

template <typename Source>
bool readTagFrom(const Source& source, PDFSettingsInfo& settings, int64_t& lastOptimizedSize, PDFVersionInfo& version,
                 ReadFailure* why) noexcept {
    try {
        KQPDFTag tag;
        if (!tag.read(source, why)) return false;
        settings = tag.settings;
        lastOptimizedSize = tag.lastOptimizedSize;
        version = tag.version;
        return true;
    } catch (const std::bad_alloc&) {
        if (why) *why = ReadFailure::kTooLarge;
        return false;
    } catch (...) {
        if (why) *why = ReadFailure::kDamaged;
        return false;
    }
}

}  // namespace

std::shared_ptr<const InputFile> openFile(const std::filesystem::path& path, TagWriteFailure* failure) noexcept {
    return PdfDocument::openFile(path, failure);
}

bool readTag(const std::filesystem::path& path, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
             PDFVersionInfo& version, ReadFailure* why) noexcept {
    int named = descriptorNamed(path);
    int fd = named < 0 ? -1 : duplicateDescriptor(named);
    if (fd < 0) return readTagFrom(path, settings, lastOptimizedSize, version, why);
    std::shared_ptr<const InputFile> file;
    try {
        // Checked as every input is; closed by the checks when they fail.
        file = std::make_shared<const InputFile>(fd, path);
    } catch (const Exception&) {
        // Not a regular file of stored content: the answer for such a name.
        if (why) *why = ReadFailure::kNotOfItsKind;
        return false;
    } catch (...) {
        if (why) *why = ReadFailure::kTooLarge;
        return false;
    }
    return readTagFrom(file, settings, lastOptimizedSize, version, why);
}

bool readTag(const std::shared_ptr<const InputFile>& file, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
             PDFVersionInfo& version, ReadFailure* why) noexcept {
    return readTagFrom(file, settings, lastOptimizedSize, version, why);
}

namespace {

// Each pass records the size that the previous one produced. A pass's size depends on the size
// it records only through that number's digit count, and grows with it, so from the second pass
// on the count can only move one way and can cross a power of ten once: the size settles by the
// fourth pass at the latest. Most writes need one, as the size is patched into the first pass's
// file in place.
constexpr int kMaxPasses = 4;

std::string tagTextFor(const PDFSettingsInfo& settings, bool server, int64_t size) {
    KQPDFTag tag;
    tag.settings = settings;
    tag.version = PDFVersionInfo{7, 9, 9, server};
    tag.lastOptimizedSize = size;
    return tag.tagText();
}

}  // namespace

bool isSigned(const std::shared_ptr<const InputFile>& file) noexcept { return pdfHoldsSignature(file); }

bool writeTag(const std::filesystem::path& path, const PDFSettingsInfo& settings, bool server, int& passes,
              TagWriteFailure* failure, WriteStrategy strategy) noexcept {
    passes = 0;
    std::shared_ptr<const InputFile> file = openFile(path, failure);
    return file && writeTag(file, settings, server, passes, failure, strategy);
}

namespace {

bool updateTag(const std::shared_ptr<const InputFile>& file, const PDFSettingsInfo& settings, bool server,
               TagWriteFailure* failure) {
    KQPDFTag tag;
    if (!tag.started()) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kSystemError, "the XMP toolkit did not start");
        return false;
    }
    tag.settings = settings;
    tag.version = PDFVersionInfo{7, 9, 9, server};
    std::unique_ptr<PendingSave> pending = tag.prepareUpdate(file, file->path(), failure);
    return pending && pending->commit(failure);
}

}  // namespace

bool writeTag(const std::shared_ptr<const InputFile>& file, const PDFSettingsInfo& settings, bool server, int& passes,
              TagWriteFailure* failure, WriteStrategy strategy) noexcept {
    passes = 0;
    if (!file) return false;
    try {
        if (strategy == WriteStrategy::kAutomatic) {
            bool signedFile = isSigned(file);
            // Any update breaks a certification that permits no change, and the caller cannot ask
            // for that here.
            if (signedFile && certificationPermissions(file) == 1) {
                if (failure != nullptr) failure->set(TagWriteFailure::Cause::kCertifiedNoChanges, "");
                return false;
            }
            strategy = signedFile ? WriteStrategy::kIncremental : WriteStrategy::kRewrite;
        }
        if (strategy == WriteStrategy::kIncremental) return updateTag(file, settings, server, failure);
        std::unique_ptr<PendingSave> pending;
        auto recorded = static_cast<int64_t>(file->size());
        while (!pending || pending->size() != recorded) {
            if (pending) {
                // The packet keeps its length when the size goes in as an edit of its bytes, so
                // the file keeps the size it records.
                std::string written = KQPDFMetadataWriter::propertyElement(tagTextFor(settings, server, recorded));
                std::string wanted =
                    KQPDFMetadataWriter::propertyElement(tagTextFor(settings, server, pending->size()));
                recorded = pending->size();
                if (pending->editPacketInPlace(written, wanted, failure)) continue;
                if (failure != nullptr && failure->cause != TagWriteFailure::Cause::kNone) return false;
            }
            if (passes == kMaxPasses) {
                if (failure != nullptr) {
                    failure->set(TagWriteFailure::Cause::kSystemError, "the file's size did not settle");
                }
                return false;
            }
            KQPDFTag tag;
            if (!tag.started()) {
                if (failure != nullptr)
                    failure->set(TagWriteFailure::Cause::kSystemError, "the XMP toolkit did not start");
                return false;
            }
            tag.settings = settings;
            tag.version = PDFVersionInfo{7, 9, 9, server};
            tag.lastOptimizedSize = recorded;
            // Every pass starts from the file as read, through the same open file: an earlier
            // pass's result may have been edited.
            std::unique_ptr<PendingSave> next = tag.prepareWrite(file, file->path(), failure);
            if (!next) return false;
            // Each pass binds anew; it must replace the file the first one read.
            if (pending) next->requireSameTarget(*pending);
            pending = std::move(next);
            ++passes;
        }
        return pending->commit(failure);
    } catch (const ReplacementRefusedException& e) {
        if (failure != nullptr) {
            failure->set(TagWriteFailure::Cause::kNotReplaced, e.detail() != nullptr ? e.detail()->text() : "");
        }
        return false;
    } catch (const std::bad_alloc&) {
        if (failure != nullptr) failure->set(TagWriteFailure::Cause::kSystemError, "Cannot allocate memory");
        return false;
    } catch (...) {
        return false;
    }
}

int64_t currentSize(const std::filesystem::path& path) noexcept {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

}  // namespace kq::pdf::tag

#include "kqpdf/TagInterface.h"

#include <system_error>

#include "kqpdf/KQPDFTag.h"

namespace kq::pdftag {

bool readTag(const std::filesystem::path& path, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
             PDFVersionInfo& version) noexcept {
    try {
        KQPDFTag tag;
        if (!tag.started() || !tag.read(path)) return false;
        settings = tag.settings;
        lastOptimizedSize = tag.lastOptimizedSize;
        version = tag.version;
        return true;
    } catch (...) {
        return false;
    }
}

bool writeTag(const std::filesystem::path& path, const PDFSettingsInfo& settings, bool server, int& passes) noexcept {
    passes = 0;
    try {
        // The first pass records the file's size; when its result has another size, the second
        // pass rewrites that result recording its size. Only then is the file replaced.
        std::unique_ptr<PendingSave> pending;
        std::filesystem::path source = path;
        int64_t recorded = currentSize(path);
        while (passes < 2) {
            KQPDFTag tag;
            if (!tag.started()) return false;
            tag.settings = settings;
            tag.version = PDFVersionInfo{7, 9, 9, server};
            tag.lastOptimizedSize = recorded;
            std::unique_ptr<PendingSave> next = tag.prepareWrite(source, path);
            if (!next) return false;
            // The second pass binds anew; it must replace the file the first one read.
            if (pending) next->requireSameTarget(*pending);
            pending = std::move(next);
            ++passes;
            if (pending->size() == recorded) break;
            recorded = pending->size();
            source = pending->path();
        }
        return pending->commit();
    } catch (...) {
        return false;
    }
}

int64_t currentSize(const std::filesystem::path& path) noexcept {
    std::error_code error;
    std::uintmax_t size = std::filesystem::file_size(path, error);
    return error ? 0 : static_cast<int64_t>(size);
}

}  // namespace kq::pdftag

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
        bool sizesAgree = false;
        while (!sizesAgree && passes < 2) {
            KQPDFTag tag;
            if (!tag.started()) return false;
            tag.settings = settings;
            tag.version = PDFVersionInfo{7, 9, 9, server};
            tag.lastOptimizedSize = currentSize(path);
            if (!tag.write(path)) return false;
            sizesAgree = currentSize(path) == tag.lastOptimizedSize;
            ++passes;
        }
        return true;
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

#include "kqpdf/PdfSignature.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/InputFile.h"

namespace kq::pdf {

namespace {

// A signature dictionary usually stands outside object streams, spelled plainly, so that its
// contents can be filled in place once the rest of the file is written: a scan of the bytes finds
// it, encrypted files included, since names are never encrypted.
bool bytesHoldByteRange(const InputFile& file) noexcept {
    try {
        constexpr std::string_view kKey = "/ByteRange";
        std::vector<char> block(1 << 16);
        std::string window;
        for (uint64_t offset = 0; offset < file.size();) {
            ssize_t got = file.readAt(offset, block.data(), block.size());
            if (got <= 0) break;
            offset += static_cast<uint64_t>(got);
            // The key may straddle two blocks: the end of the last one is kept in front.
            window.append(block.data(), static_cast<std::size_t>(got));
            if (window.find(kKey) != std::string::npos) return true;
            if (window.size() >= kKey.size()) window.erase(0, window.size() - (kKey.size() - 1));
        }
    } catch (...) {}
    return false;
}

}  // namespace

bool pdfHoldsSignature(const std::shared_ptr<const InputFile>& file) noexcept {
    if (!file) return false;
    return bytesHoldByteRange(*file) || parsedDocumentHoldsSignature(file);
}

}  // namespace kq::pdf

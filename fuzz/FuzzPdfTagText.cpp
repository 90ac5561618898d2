// The PDF tag text on any bytes: what parses must format back to a text that parses the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "kqpdf/KQPDFTag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kq::pdf::KQPDFTag tag;
    if (!tag.parseTagText(text)) return 0;
    kq::pdf::KQPDFTag again;
    if (!again.parseTagText(tag.tagText())) __builtin_trap();
    const auto& a = again.settings;
    const auto& b = tag.settings;
    if (a.level != b.level || a.amount != b.amount || a.allowJPEG != b.allowJPEG ||
        a.allowResizing != b.allowResizing || a.deletePieceInfo != b.deletePieceInfo ||
        again.version.major != tag.version.major || again.version.minor != tag.version.minor ||
        again.version.build != tag.version.build || again.version.server != tag.version.server ||
        again.lastOptimizedSize != tag.lastOptimizedSize) {
        __builtin_trap();
    }
    return 0;
}

// The PDF tag text on any bytes: what parses must format back to a text that parses the same.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "kqpdf/KQPDFTag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    kq::KQPDFTag tag;
    if (!tag.parseTagText(text)) return 0;
    kq::KQPDFTag again;
    if (!again.parseTagText(tag.tagText())) __builtin_trap();
    if (std::memcmp(&again.settings, &tag.settings, sizeof tag.settings) != 0 ||
        std::memcmp(&again.version, &tag.version, sizeof tag.version) != 0 ||
        again.lastOptimizedSize != tag.lastOptimizedSize) {
        __builtin_trap();
    }
    return 0;
}

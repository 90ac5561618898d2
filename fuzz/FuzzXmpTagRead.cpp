// The tag property read from any packet by the reader of our own and by the XMP toolkit: where
// the own reader answers, its answer must be the toolkit's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kqpdf/SimplePropertyReader.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool toolkit = kq::XmpToolkit::acquire();
    if (!toolkit) std::abort();
    std::string_view packet(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> own =
        kq::xmp::SimplePropertyReader(kq::kTagNamespaceURI, kq::kTagPropertyName).read(packet);
    if (!own) return 0;
    // Readers take an absent property and an unreadable packet alike.
    std::string theirs = kq::xmp::property(packet, kq::kTagNamespaceURI, kq::kTagPropertyName).value_or("");
    if (*own != theirs) {
        std::fprintf(stderr, "own reader: [%s]\ntoolkit:    [%s]\n", own->c_str(), theirs.c_str());
        std::abort();
    }
    return 0;
}

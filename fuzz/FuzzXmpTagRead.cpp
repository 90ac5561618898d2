// The tag property read from any packet by the reader of our own and by the XMP toolkit: where
// the own reader answers, its answer must be the toolkit's.
//
// So that mutations stay in the forms the own reader answers for, the first byte of an input may
// put the rest into a packet with the usual namespaces bound: '#' inside the start tag of its
// rdf:Description, '$' as the text of the property element, '%' as the value of the property
// attribute. Any other input is the whole packet.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kqpdf/SimplePropertyReader.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"

namespace {

constexpr std::string_view kHead =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
    " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
    "  <rdf:Description rdf:about=\"\" xmlns:kqvlPDF=\"http://ns.trimora.com/pdf/tagging/\"\n"
    "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\"";
constexpr std::string_view kTail = "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool toolkit = kq::pdf::XmpToolkit::acquire();
    if (!toolkit) std::abort();
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string packet(input);
    std::string rest(input.substr(input.empty() ? 0 : 1));
    if (input.starts_with('#')) {
        packet = std::string(kHead) + rest + std::string(kTail);
    } else if (input.starts_with('$')) {
        packet = std::string(kHead) + "><kqvlPDF:kqvlTag>" + rest + "</kqvlPDF:kqvlTag>" + std::string(kTail);
    } else if (input.starts_with('%')) {
        packet = std::string(kHead) + " kqvlPDF:kqvlTag=\"" + rest + "\">" + std::string(kTail);
    }
    std::optional<std::string> own =
        kq::pdf::xmp::SimplePropertyReader(kq::pdf::kTagNamespaceURI, kq::pdf::kTagPropertyName).read(packet);
    if (!own) return 0;
    // Readers take an absent property and an unreadable packet alike.
    std::string theirs =
        kq::pdf::xmp::property(packet, kq::pdf::kTagNamespaceURI, kq::pdf::kTagPropertyName).value_or("");
    if (*own != theirs) {
        std::fprintf(stderr, "own reader: [%s]\ntoolkit:    [%s]\n", own->c_str(), theirs.c_str());
        std::abort();
    }
    return 0;
}

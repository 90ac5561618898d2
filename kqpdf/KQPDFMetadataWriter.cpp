#include "kqpdf/KQPDFMetadataWriter.h"

#include <initializer_list>
#include <utility>

#include "common/TextConversion.h"
#include "kqpdf/XmpToolkit.h"

namespace kq {

namespace {

struct Line {
    int spaces;
    std::string text;
};

// Each line is indented, ends in CR LF, and a last run of spaces keeps the following anchor
// at its indentation.
std::string block(std::initializer_list<Line> lines, int trailingSpaces) {
    std::string out;
    for (const Line& line : lines) out += std::string(line.spaces, ' ') + line.text + "\r\n";
    return out + std::string(trailingSpaces, ' ');
}

bool insertBefore(std::u16string& packet, const std::u16string& anchor, const std::string& insertion) {
    std::size_t at = packet.find(anchor);
    if (at == std::u16string::npos) return false;
    packet.insert(at, text::utf8ToUtf16(insertion));
    return true;
}

}  // namespace

std::string KQPDFMetadataWriter::containerBlock() {
    // The namespaces PDF/A-1 defines for its extension schema container.
    return block(
        {
            {1,
             "<rdf:Description rdf:about=\"\" "
             "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\" "
             "xmlns:pdfaSchema=\"http://www.aiim.org/pdfa/ns/schema#\" "
             "xmlns:pdfaProperty=\"http://www.aiim.org/pdfa/ns/property#\">"},
            {3, "<pdfaExtension:schemas>"},
            {4, "<rdf:Bag>"},
            {4, "</rdf:Bag>"},
            {3, "</pdfaExtension:schemas>"},
            {2, "</rdf:Description>"},
        },
        1);
}

std::string KQPDFMetadataWriter::schemaDescriptionBlock() {
    return block(
        {
            {1, "<rdf:li rdf:parseType=\"Resource\">"},
            {6, "<pdfaSchema:schema>Trimora tag schema</pdfaSchema:schema>"},
            {6, "<pdfaSchema:namespaceURI>" + std::string(kTagNamespaceURI) + "</pdfaSchema:namespaceURI>"},
            {6, "<pdfaSchema:prefix>" + std::string(kTagPrefix) + "</pdfaSchema:prefix>"},
            {6, "<pdfaSchema:property>"},
            {7, "<rdf:Seq>"},
            {8, "<rdf:li rdf:parseType=\"Resource\">"},
            {9, "<pdfaProperty:name>" + std::string(kTagPropertyName) + "</pdfaProperty:name>"},
            {9, "<pdfaProperty:valueType>Text</pdfaProperty:valueType>"},
            {9, "<pdfaProperty:category>internal</pdfaProperty:category>"},
            {9, "<pdfaProperty:description>Trimora tag</pdfaProperty:description>"},
            {8, "</rdf:li>"},
            {7, "</rdf:Seq>"},
            {6, "</pdfaSchema:property>"},
            {5, "</rdf:li>"},
        },
        4);
}

bool KQPDFMetadataWriter::ensureExtensionContainer(std::u16string& packet) {
    if (packet.find(u"<pdfaExtension:schemas>") != std::u16string::npos &&
        packet.find(u"</pdfaExtension:schemas>") != std::u16string::npos) {
        return true;
    }
    return insertBefore(packet, u"</rdf:RDF>\r\n</x:xmpmeta>", containerBlock());
}

bool KQPDFMetadataWriter::insertSchemaDescription(std::u16string& packet) {
    return insertBefore(packet, u"</rdf:Bag>\r\n   </pdfaExtension:schemas>", schemaDescriptionBlock());
}

bool KQPDFMetadataWriter::setTag(std::string_view tagText) {
    return setProperty(kTagNamespaceURI, kTagPropertyName, tagText);
}

bool KQPDFMetadataWriter::clearInfoEntry(std::string_view name) { return document_.blankInfoEntry(name); }

bool KQPDFMetadataWriter::setProperty(std::string_view ns, std::string_view name, std::string_view value) {
    if (ns.empty() || name.empty() || value.empty()) return false;
    if (!clearInfoEntry(name)) return false;
    std::optional<std::string> current = document_.xmpProperty(ns, name);
    // An unreadable packet is not one to be edited as text.
    if (!current) return false;
    if (current->empty()) {
        std::optional<std::u16string> packet = document_.xmpPacket();
        if (!packet || packet->empty()) return false;
        if (!ensureExtensionContainer(*packet) || !insertSchemaDescription(*packet)) return false;
        if (!document_.setXmpPacket(*packet)) return false;
    }
    return document_.setXmpProperty(ns, kTagPrefix, name, value);
}

}  // namespace kq

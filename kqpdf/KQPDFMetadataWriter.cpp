/*
 * Puts the tag into a document's XMP packet, together with the PDF/A extension schema that
 * describes the property. setProperty() blanks the Info entry, fetches the packet, has
 * taggedPacket() edit it and hands the result back to the document. taggedPacket() works on a
 * parsed copy in a fixed order: the container array, the schema description inside it, then the
 * value.
 */
#include "kqpdf/KQPDFMetadataWriter.h"

#include <exempi/xmp.h>

#include <vector>

#include "kqpdf/XmpToolkit.h"

namespace kq::pdf {

namespace {

// The container's namespace, as PDF/A-1 defines it; the toolkit knows it and the field
// namespaces under their usual prefixes.
constexpr std::string_view kExtensionNS = "http://www.aiim.org/pdfa/ns/extension/";
constexpr const char* kContainer = "schemas";

// XMP arrays count from 1, so item(3) is "schemas[3]" and there is no item 0.
std::string item(int index) { return std::string(kContainer) + "[" + std::to_string(index) + "]"; }

}  // namespace

bool KQPDFMetadataWriter::ensureExtensionContainer(xmp::ParsedPacket& packet) {
    uint32_t options = 0;
    // An existing value of another kind is left alone and reported as false; only a missing
    // container is created, as an empty unordered array.
    if (packet.get(kExtensionNS, kContainer, &options)) return (options & XMP_PROP_VALUE_IS_ARRAY) != 0;
    return packet.set(kExtensionNS, kContainer, "", XMP_PROP_VALUE_IS_ARRAY | XMP_PROP_ARRAY_IS_UNORDERED);
}

bool KQPDFMetadataWriter::insertSchemaDescription(xmp::ParsedPacket& packet) {
    // The count is the parsed array's own, so the walk is linear in the packet.
    int count = 0;
    std::vector<int> ours;
    // The first index without an item ends the walk, which leaves `count` at the number of items.
    while (packet.has(kExtensionNS, item(count + 1))) {
        ++count;
        std::optional<std::string> uri = packet.get(kExtensionNS, item(count) + "/pdfaSchema:namespaceURI");
        if (uri && *uri == kTagNamespaceURI) ours.push_back(count);
    }
    if (!ours.empty()) {
        // Later items move down as earlier ones go, so the repeats go from the last.
        for (std::size_t i = ours.size(); i > 1; --i) {
            // With ours at 2, 5 and 7 this removes 7, then 5, and keeps 2. Were 5 removed first,
            // the item at 7 would already be at 6.
            if (!packet.remove(kExtensionNS, item(ours[i - 1]))) return false;
        }
        return true;
    }
    // The index the appended item will get: after three items it is "schemas[4]".
    const std::string schema = item(count + 1);
    const std::string property = schema + "/pdfaSchema:property[1]";
    // The order matters: an item must be appended before fields are set under its path, and the
    // property array needs its first item before property[1] is filled. The chain stops at the
    // first step that fails.
    return packet.append(kExtensionNS, kContainer, XMP_PROP_ARRAY_IS_UNORDERED, true) &&
           packet.set(kExtensionNS, schema + "/pdfaSchema:schema", "Trimora tag schema") &&
           packet.set(kExtensionNS, schema + "/pdfaSchema:namespaceURI", kTagNamespaceURI) &&
           packet.set(kExtensionNS, schema + "/pdfaSchema:prefix", kTagPrefix) &&
           packet.append(kExtensionNS, schema + "/pdfaSchema:property", XMP_PROP_ARRAY_IS_ORDERED, true) &&
           packet.set(kExtensionNS, property + "/pdfaProperty:name", kTagPropertyName) &&
           packet.set(kExtensionNS, property + "/pdfaProperty:valueType", "Text") &&
           packet.set(kExtensionNS, property + "/pdfaProperty:category", "internal") &&
           packet.set(kExtensionNS, property + "/pdfaProperty:description", "Trimora tag");
}

std::string KQPDFMetadataWriter::propertyElement(std::string_view tagText) {
    const std::string name = std::string(kTagPrefix) + ":" + std::string(kTagPropertyName);
    return "<" + name + ">" + std::string(tagText) + "</" + name + ">";
}

std::optional<std::string> KQPDFMetadataWriter::taggedPacket(std::string_view packet, std::string_view value,
                                                             std::string& whyNot) {
    std::unique_ptr<xmp::ParsedPacket> parsed = xmp::ParsedPacket::parse(packet, whyNot);
    if (!parsed) return std::nullopt;
    if (!ensureExtensionContainer(*parsed)) {
        whyNot = "its pdfaExtension:schemas is not an array";
        return std::nullopt;
    }
    // The description needs the container made above, as it appends to it.
    if (!insertSchemaDescription(*parsed) || !parsed->set(kTagNamespaceURI, std::string(kTagPropertyName), value)) {
        whyNot = "the XMP toolkit does not take the tag into it";
        return std::nullopt;
    }
    std::optional<std::string> serialized = parsed->serialize();
    if (!serialized) whyNot = "the XMP toolkit cannot serialize it again";
    return serialized;
}

bool KQPDFMetadataWriter::setTag(std::string_view tagText, TagWriteFailure* failure) {
    return setProperty(kTagNamespaceURI, kTagPropertyName, tagText, failure);
}

bool KQPDFMetadataWriter::clearInfoEntry(std::string_view name) { return document_.blankInfoEntry(name); }

bool KQPDFMetadataWriter::setProperty(std::string_view ns, std::string_view name, std::string_view value,
                                      TagWriteFailure* failure) {
    using Cause = TagWriteFailure::Cause;
    // These refusals come before anything in the document changes, and they leave `failure` as it
    // was.
    if (ns != kTagNamespaceURI || name != kTagPropertyName || value.empty()) return false;
    // KQPDFMetadataReader prefers an Info entry that is not empty, so an old one left in place
    // would hide the new tag.
    if (!clearInfoEntry(name)) {
        if (failure != nullptr) failure->set(Cause::kDamaged, "its Info dictionary cannot be edited");
        return false;
    }
    std::optional<std::string> packet = document_.xmpPacket(failure);
    // xmpPacket() was given `failure` itself, so no cause is set here.
    if (!packet) return false;
    std::string whyNot;
    std::optional<std::string> tagged = taggedPacket(*packet, value, whyNot);
    if (!tagged) {
        if (failure != nullptr) failure->set(Cause::kUnparseablePacket, whyNot);
        return false;
    }
    return document_.setXmpPacket(*tagged);
}

}  // namespace kq::pdf

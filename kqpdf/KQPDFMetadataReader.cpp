/*
 * Looks for the tag in the Info dictionary and turns to the XMP packet only when that yields an
 * empty text.
 */
#include "kqpdf/KQPDFMetadataReader.h"

#include "kqpdf/XmpToolkit.h"

namespace kq::pdf {

std::string KQPDFMetadataReader::getTag() {
    std::string info = getInfoString(kTagPropertyName);
    if (!info.empty()) return info;
    return getXmpProperty(kTagPropertyName, kTagNamespaceURI);
}

std::string KQPDFMetadataReader::getInfoString(std::string_view key) {
    std::optional<std::string> text = document_.infoEntry(key);
    if (!text) return {};
    // Without a zero character find() gives npos and the whole text is kept.
    return text->substr(0, text->find('\0'));
}

std::string KQPDFMetadataReader::getXmpProperty(std::string_view name, std::string_view ns) {
    return document_.readXmpProperty(ns, name);
}

}  // namespace kq::pdf

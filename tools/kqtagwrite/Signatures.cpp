#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/TempFile.h"
#include "filetag/FileTagOLE.h"
#include "filetag/PackageNames.h"
#include "filetag/XmlAccess.h"
#include "filetag/XmlPlatform.h"
#include "kqpdf/PdfSignature.h"
#include "tools/kqtagwrite/TagWriters.h"
#include "zip/LibzipArchive.h"

namespace kq::tagwrite {

namespace {

char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (lowered(text[i]) != lowered(prefix[i])) return false;
    }
    return true;
}

// Whether the package's own relationships name a digital signature origin, wherever its part is:
// the origin is found by its relationship's type, not by a path. Relationship types compare as
// ASCII without case.
bool relationshipsNameASignatureOrigin(zip::LibzipArchive& archive) {
    if (!archive.hasEntry(filetag::package::kRelationshipsPart)) return false;
    filetag::XmlPlatformUse platform;
    TempFile relationships;
    archive.extractEntry(filetag::package::kRelationshipsPart, relationships);
    filetag::XmlParser parser;
    xercesc::DOMDocument* document = filetag::parseXmlFile(parser, relationships);
    xercesc::DOMElement* root = document != nullptr ? document->getDocumentElement() : nullptr;
    if (root == nullptr) return false;
    std::string_view origin = filetag::package::kSignatureOriginRelationshipType;
    for (xercesc::DOMElement* element : filetag::elementsByName(
             root, filetag::xml::toXml(filetag::package::kRelationshipsNamespace), u"Relationship")) {
        std::string type = filetag::attributeValue(element->getAttributes(), "Type");
        if (type.size() == origin.size() && startsWithIgnoringCase(type, origin)) return true;
    }
    return false;
}

// A package is signed when it holds a digital signature origin: named by the package's
// relationships, or a part under _xmlsignatures/, where Office keeps the origin and its
// signature parts.
bool packageIsSigned(const std::shared_ptr<const InputFile>& file) {
    zip::LibzipArchive archive(file);
    archive.open();
    std::vector<std::string> names;
    archive.listEntries(names);
    for (const std::string& name : names) {
        if (startsWithIgnoringCase(name, "_xmlsignatures/")) return true;
    }
    try {
        return relationshipsNameASignatureOrigin(archive);
    } catch (...) {
        // Relationships that do not parse are the write's own refusal to make.
        return false;
    }
}

// A compound-file document keeps its signature in the \005DigitalSignature stream or, as newer
// Office writes it, in the _xmlsignatures or _signatures storage.
bool compoundFileIsSigned(const InputFile& file) {
    std::unique_ptr<cfb::Storage> root;
    if (hr::failed(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root)) || !root) return false;
    std::unique_ptr<cfb::Stream> stream;
    if (hr::succeeded(root->openStream("\x05"
                                       "DigitalSignature",
                                       cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream))) {
        return true;
    }
    for (const char* name : {"_xmlsignatures", "_signatures"}) {
        std::unique_ptr<cfb::Storage> storage;
        if (hr::succeeded(root->openStorage(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, storage))) return true;
    }
    return false;
}

}  // namespace

bool isDigitallySigned(const std::shared_ptr<const InputFile>& file) {
    try {
        // The file is the one the write reads: a regular file, opened once, read no further than
        // its size.
        if (isPdfDocument(file->path())) return pdf::pdfHoldsSignature(file);
        if (!isOfficeDocument(file->path())) return false;
        return filetag::FileTagOLE::recognises(*file) ? compoundFileIsSigned(*file) : packageIsSigned(file);
    } catch (...) {
        // A file that does not read is refused by the write itself.
        return false;
    }
}

}  // namespace kq::tagwrite

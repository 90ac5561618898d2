#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <xercesc/dom/DOM.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

#include "common/TempFile.h"

// The thin layer over Xerces-C through which package parts are parsed from and written to local
// files. The XML platform must be held (XmlPlatformUse) while any of this is used.
namespace kq::filetag {

namespace xml {

// Text crosses into Xerces-C as UTF-16 (XMLCh is char16_t) and comes back as UTF-8.
inline std::u16string toXml(std::string_view text);
std::string fromXml(const XMLCh* text);

}  // namespace xml

// A DOM parser set up for untrusted parts: nothing outside the part is ever fetched (no
// external DTD, no external entity, not even a local file), the number of entity expansions
// is bounded, and so is the replacement text of each declared entity, so neither nested nor
// wide entities can make a small part expand to gigabytes. The document itself is bounded too:
// elements nest at most kMaxDepth deep (the library resolves each name's prefix by walking the
// open elements, so deep nesting costs the square of the depth), an element has at most
// kMaxAttributes attributes (the DOM finds an attribute by a linear search), the tree holds at
// most kMaxNodes elements, attributes, texts, comments and instructions, and no attribute value
// or text run holds more than its cap of characters. Reaching a bound fails the parse: the
// library on its own would stop expanding silently and hand back a shortened document.
class XmlParser : public xercesc::XercesDOMParser {
public:
    static constexpr unsigned kEntityExpansionLimit = 1000;
    static constexpr std::size_t kMaxEntityValueLength = 4 * 1024;
    static constexpr unsigned kMaxDepth = 256;
    static constexpr std::size_t kMaxAttributes = 256;
    static constexpr std::size_t kMaxNodes = 1u << 18;
    static constexpr std::size_t kMaxAttributeLength = 1u << 20;
    static constexpr std::size_t kMaxTextLength = 1u << 20;
    static constexpr std::size_t kTextChunk = 64 * 1024;

    XmlParser();
    ~XmlParser() override = default;
    XmlParser(const XmlParser&) = delete;
    XmlParser& operator=(const XmlParser&) = delete;

    void entityDecl(const xercesc::DTDEntityDecl& entityDecl, const bool isPEDecl, const bool isIgnored) override;
    void startEntityReference(const xercesc::XMLEntityDecl& entityDecl) override;
    void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const XMLCh* const elemPrefix,
                      const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList, const XMLSize_t attrCount,
                      const bool isEmpty, const bool isRoot) override;
    void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int urlId, const bool isRoot,
                    const XMLCh* const elemPrefix) override;
    void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
    void docComment(const XMLCh* const comment) override;
    void docPI(const XMLCh* const target, const XMLCh* const data) override;
    // Called before each parse.
    void resetLimits() {
        entityReferences_ = 0;
        depth_ = 0;
        textRun_ = 0;
        nodes_ = 0;
    }

private:
    // Every external entity and DTD resolves to an empty text.
    class RefusingResolver final : public xercesc::XMLEntityResolver {
    public:
        xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* identifier) override;
    };

    // Without a handler the library ends a parse at the first fatal error silently, handing
    // back the part of the document read so far; this one raises the SAX parse exception.
    class FatalErrorHandler final : public xercesc::ErrorHandler {
    public:
        void warning(const xercesc::SAXParseException&) override {}
        void error(const xercesc::SAXParseException&) override {}
        void fatalError(const xercesc::SAXParseException& exception) override;
        void resetErrors() override {}
    };

    xercesc::SecurityManager securityManager_;
    FatalErrorHandler errorHandler_;
    RefusingResolver resolver_;
    unsigned entityReferences_ = 0;
    unsigned depth_ = 0;
    std::size_t textRun_ = 0;
    std::size_t nodes_ = 0;
    void countNodes(std::size_t count);
};

// Releases a document created from scratch (parsed documents belong to their parser).
struct DocumentRelease {
    void operator()(xercesc::DOMDocument* document) const { document->release(); }
};
using OwnedDocument = std::unique_ptr<xercesc::DOMDocument, DocumentRelease>;

// Parses a local file; the document belongs to the parser and lives until its next parse.
// The library's SAX parse exception (malformed XML, unreadable file) passes unchanged; its
// other XML and DOM exceptions become kqXMLException and kqDOMException.
xercesc::DOMDocument* parseXmlFile(XmlParser& parser, const std::filesystem::path& path);
// The same for a temporary file, read from memory while it is held there.
xercesc::DOMDocument* parseXmlFile(XmlParser& parser, const TempFile& file);

// Writes the document with an XML declaration, creating or truncating the file.
void writeXmlFile(xercesc::DOMDocument* document, const std::filesystem::path& path);

// The elements below root (root itself excluded) with this namespace and local name, in
// document order. A Xerces-C node list counts its length by walking the tree again, so a loop
// that asks for it on every turn costs the square of the document; this is one walk.
std::vector<xercesc::DOMElement*> elementsByName(xercesc::DOMNode* root, std::u16string_view namespaceUri,
                                                 std::u16string_view localName);

// The attribute's value, or empty when the element lacks it. An empty namespace looks the
// attribute up by its qualified name.
std::string attributeValue(xercesc::DOMNamedNodeMap* attributes, const std::string& name,
                           const std::string& namespaceUri = {});

}  // namespace kq::filetag

#include "common/TextConversion.h"

inline std::u16string kq::filetag::xml::toXml(std::string_view text) { return kq::text::utf8ToUtf16(text); }

/*
 * Parses XML from a file or from memory into a Xerces DOM, finds elements and attributes in it and
 * serializes it to a file. XmlParser overrides the scanner's callbacks to measure entities,
 * attributes, nodes and text before handing them to the base class, and throws when a limit is
 * passed. External entities resolve to empty input. Both parse functions end in parseSource, which
 * starts the limits afresh. The parser owns the returned document, so it must outlive every use of
 * it, and its next parse frees that document.
 */
#include "filetag/XmlAccess.h"

#include <cerrno>
#include <exception>
#include <unistd.h>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/sax/InputSource.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/BinInputStream.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "common/Exception.h"
#include "common/FileOutputStream.h"
#include "common/PathText.h"
#include "common/SystemFiles.h"

namespace kq::filetag {

namespace {

using namespace xercesc;

// Reads a local file by its native bytes, so that no path ever goes through the library's
// URL parsing or code page transcoding.
class FileBinInputStream final : public BinInputStream {
public:
    explicit FileBinInputStream(int fd) : fd_(fd) {}
    ~FileBinInputStream() override { closeDescriptor(fd_); }
    XMLFilePos curPos() const override { return position_; }
    XMLSize_t readBytes(XMLByte* const buffer, const XMLSize_t count) override {
        ssize_t got;
        // A signal can interrupt the call before a byte is read; that is not the end of the input,
        // so the read is tried again.
        do {
            got = ::read(fd_, buffer, count);
        } while (got < 0 && errno == EINTR);
        // A read error ends the input; the parser then reports the document as incomplete.
        if (got <= 0) return 0;
        position_ += static_cast<XMLFilePos>(got);
        return static_cast<XMLSize_t>(got);
    }
    const XMLCh* getContentType() const override { return nullptr; }

private:
    int fd_;
    XMLFilePos position_ = 0;
};

class LocalFileSource final : public InputSource {
public:
    explicit LocalFileSource(const std::filesystem::path& path) : path_(path) {
        // The id names the document for the library; makeStream() opens path_, not the id.
        std::u16string id = xml::toXml(pathText(path));
        setSystemId(id.c_str());
    }
    BinInputStream* makeStream() const override {
        int fd = openForReading(path_);
        if (fd < 0) return nullptr;
        // The parser takes ownership of the stream and deletes it, which closes the descriptor.
        return new FileBinInputStream(fd);
    }

private:
    std::filesystem::path path_;
};

template <typename T>
struct XercesRelease {
    // DOM objects that the library creates for its caller are given back with release(), not
    // delete.
    void operator()(T* object) const { object->release(); }
};

}  // namespace

std::string xml::fromXml(const XMLCh* value) {
    if (value == nullptr) return {};
    return text::utf16ToUtf8(std::u16string_view(value));
}

InputSource* XmlParser::RefusingResolver::resolveEntity(XMLResourceIdentifier*) {
    // The source does not adopt the buffer, so the byte must outlive it and is static. The source
    // itself passes to the parser, which deletes it.
    static const XMLByte kNothing[1] = {0};
    return new MemBufInputSource(kNothing, 0, u"", false);
}

// Throwing ends the parse at the first fatal error; if this returned, parse() could come back
// normally with a partial document.
void XmlParser::FatalErrorHandler::fatalError(const SAXParseException& exception) { throw exception; }

XmlParser::XmlParser() {
    // The error handler, security manager and resolver are members handed over by address; the
    // base class does not own them.
    setErrorHandler(&errorHandler_);
    securityManager_.setEntityExpansionLimit(kEntityExpansionLimit);
    setSecurityManager(&securityManager_);
    setXMLEntityResolver(&resolver_);
    setDisableDefaultEntityResolution(true);
    setLoadExternalDTD(false);
    setValidationScheme(Val_Never);
    setDoNamespaces(true);
    setDoSchema(false);
    // Character data reaches docCharacters in pieces of this size, so that an overlong text
    // run is stopped before the library has gathered all of it.
    getScanner()->setInputBufferSize(kTextChunk);
}

void XmlParser::entityDecl(const DTDEntityDecl& decl, const bool isPEDecl, const bool isIgnored) {
    // An external entity has no value text, hence the null test. The check runs at the
    // declaration, before any reference can multiply the text.
    if (decl.getValue() != nullptr && decl.getValueLen() > kMaxEntityValueLength) {
        throw because(ReadFailure::kTooLarge,
                      kqXMLException(Exception::text("Error Parsing file: entity " + xml::fromXml(decl.getName()) +
                                                     " is longer than " + std::to_string(kMaxEntityValueLength) +
                                                     " characters")));
    }
    XercesDOMParser::entityDecl(decl, isPEDecl, isIgnored);
}

void XmlParser::startEntityReference(const XMLEntityDecl& decl) {
    // The library stops expanding, without an error, once its own limit is reached.
    if (++entityReferences_ >= kEntityExpansionLimit) {
        throw because(ReadFailure::kTooLarge, kqXMLException(Exception::text("Error Parsing file: more than " +
                                                                             std::to_string(kEntityExpansionLimit - 1) +
                                                                             " entity expansions")));
    }
    XercesDOMParser::startEntityReference(decl);
}

void XmlParser::startElement(const XMLElementDecl& decl, const unsigned int urlId, const XMLCh* const prefix,
                             const RefVectorOf<XMLAttr>& attributes, const XMLSize_t count, const bool isEmpty,
                             const bool isRoot) {
    if (depth_ >= kMaxDepth) {
        throw because(ReadFailure::kTooLarge,
                      kqXMLException(Exception::text("Error Parsing file: elements nest deeper than " +
                                                     std::to_string(kMaxDepth))));
    }
    if (count > kMaxAttributes) {
        throw because(ReadFailure::kTooLarge,
                      kqXMLException(Exception::text("Error Parsing file: an element has more than " +
                                                     std::to_string(kMaxAttributes) + " attributes")));
    }
    // An element with three attributes counts as four nodes. Counting comes before the base class
    // call that creates them.
    countNodes(1 + count);
    // The scanner reuses this vector between elements, and it can hold more entries than belong to
    // this one, so count sets the bound and not the vector's size.
    for (XMLSize_t i = 0; i < count; ++i) {
        const XMLCh* value = attributes.elementAt(i)->getValue();
        if (value != nullptr && std::char_traits<XMLCh>::length(value) > kMaxAttributeLength) {
            throw because(ReadFailure::kTooLarge,
                          kqXMLException(Exception::text("Error Parsing file: an attribute value is longer than " +
                                                         std::to_string(kMaxAttributeLength) + " characters")));
        }
    }
    if (!isEmpty) ++depth_;
    // A tag ends the current text run, so the text on either side of it is measured separately.
    textRun_ = 0;
    XercesDOMParser::startElement(decl, urlId, prefix, attributes, count, isEmpty, isRoot);
}

void XmlParser::endElement(const XMLElementDecl& decl, const unsigned int urlId, const bool isRoot,
                           const XMLCh* const prefix) {
    if (depth_ > 0) --depth_;
    textRun_ = 0;
    XercesDOMParser::endElement(decl, urlId, isRoot, prefix);
}

void XmlParser::countNodes(std::size_t count) {
    // The sum runs over the whole document; exactly kMaxNodes still passes.
    nodes_ += count;
    if (nodes_ > kMaxNodes) {
        throw because(ReadFailure::kTooLarge, kqXMLException(Exception::text("Error Parsing file: more than " +
                                                                             std::to_string(kMaxNodes) + " nodes")));
    }
}

void XmlParser::docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) {
    // One run can arrive in many pieces, and only the first counts as a node. Pieces of 400, 400
    // and 300 characters add one node and make a run of 1100. A CDATA section beside text does not
    // reset the run.
    if (textRun_ == 0) countNodes(1);
    textRun_ += length;
    if (textRun_ > kMaxTextLength) {
        throw because(ReadFailure::kTooLarge,
                      kqXMLException(Exception::text("Error Parsing file: a text is longer than " +
                                                     std::to_string(kMaxTextLength) + " characters")));
    }
    XercesDOMParser::docCharacters(chars, length, cdataSection);
}

void XmlParser::docComment(const XMLCh* const comment) {
    countNodes(1);
    // A comment splits the text around it: ab, a comment and cd make three nodes and two runs of
    // two characters.
    textRun_ = 0;
    XercesDOMParser::docComment(comment);
}

void XmlParser::docPI(const XMLCh* const target, const XMLCh* const data) {
    countNodes(1);
    textRun_ = 0;
    XercesDOMParser::docPI(target, data);
}

namespace {

DOMDocument* parseSource(XmlParser& parser, const InputSource& source) {
    // Set on each parse, so that a reused parser starts from the same options whatever was changed
    // on it in between.
    parser.setValidationScheme(XercesDOMParser::Val_Never);
    parser.setDoNamespaces(true);
    parser.setDoSchema(false);
    parser.setLoadExternalDTD(false);
    // Frees the documents of earlier parses, so pointers into them are dead from here on. Without
    // resetLimits() the counts of one document would add to those of the next.
    parser.resetDocumentPool();
    parser.resetLimits();
    // The two library types caught here are translated; a SAXParseException from fatalError() is
    // neither of them and reaches the caller as it is.
    try {
        parser.parse(source);
    } catch (const XMLException& e) {
        throw kqXMLException(Exception::text("Error Parsing file: " + xml::fromXml(e.getMessage())));
    } catch (const DOMException& e) {
        throw kqDOMException(Exception::text("DOMException: " + xml::fromXml(e.getMessage())));
    }
    DOMDocument* document = parser.getDocument();
    if (document == nullptr) throw kqDOMException(Exception::text(""));
    return document;
}

}  // namespace

DOMDocument* parseXmlFile(XmlParser& parser, const std::filesystem::path& path) {
    return parseSource(parser, LocalFileSource(path));
}

DOMDocument* parseXmlFile(XmlParser& parser, const TempFile& file) {
    if (const std::string* held = file.heldContent()) {
        // Held content is parsed where it lies, without a copy, so it must stay unchanged until
        // parseSource returns. The name is just an id; no file is opened by it.
        MemBufInputSource source(reinterpret_cast<const XMLByte*>(held->data()), held->size(), u"kqv-held.tmp", false);
        return parseSource(parser, source);
    }
    return parseSource(parser, LocalFileSource(file.path()));
}

namespace {

// The serializer's bytes into a file opened as every file of ours is written (on Windows, keeping
// nobody out, so that a temporary file this process holds open can be written by its name). A
// failure is kept and raised once the serializer has returned, not thrown through it.
class FileFormatTarget final : public XMLFormatTarget {
public:
    explicit FileFormatTarget(const std::filesystem::path& path) : output_(path, false) {}
    void writeChars(const XMLByte* const bytes, const XMLSize_t count, XMLFormatter* const) override {
        keep([&] { output_.write(bytes, count); });
    }
    void flush() override {
        keep([&] { output_.flush(); });
    }
    void raiseFailure() const {
        if (failure_) std::rethrow_exception(failure_);
    }

private:
    template <typename Step>
    void keep(Step step) {
        // After the first failure no later step runs, so raiseFailure() reports the original cause
        // and nothing is written behind a gap.
        if (failure_) return;
        try {
            step();
        } catch (...) {
            failure_ = std::current_exception();
        }
    }

    FileOutputStream output_;
    std::exception_ptr failure_;
};

}  // namespace

void writeXmlFile(DOMDocument* document, const std::filesystem::path& path) {
    DOMImplementation* implementation = document->getImplementation();
    std::unique_ptr<DOMLSSerializer, XercesRelease<DOMLSSerializer>> serializer(implementation->createLSSerializer());
    std::unique_ptr<DOMLSOutput, XercesRelease<DOMLSOutput>> output(implementation->createLSOutput());
    bool written = false;
    {
        FileFormatTarget target(path);
        output->setByteStream(&target);
        written = serializer->write(document, output.get());
        target.flush();
        // Comes before the test of written, so that a failed write reports its own cause instead
        // of the general message. The flush must run first, as it may be the step that fails.
        target.raiseFailure();
    }
    // Without an error handler the serializer reports some failures only by its result; a
    // part written half must never be taken for a good one.
    if (!written) throw kqDOMException(Exception::text("DOMException: serializing " + pathText(path) + " failed"));
}

std::vector<DOMElement*> elementsByName(DOMNode* root, std::u16string_view namespaceUri,
                                        std::u16string_view localName) {
    // Receives the descendants of root in document order, without root itself; the document keeps
    // ownership of the elements.
    std::vector<DOMElement*> found;
    if (root == nullptr) return found;
    // An element without a namespace matches the empty one.
    auto inNamespace = [&](const XMLCh* uri) {
        return uri == nullptr ? namespaceUri.empty() : std::u16string_view(uri) == namespaceUri;
    };
    auto named = [&](const XMLCh* name) { return name != nullptr && std::u16string_view(name) == localName; };
    // Depth first without recursion; the parser bounds the depth, a built tree need not.
    DOMNode* node = root->getFirstChild();
    while (node != nullptr) {
        if (node->getNodeType() == DOMNode::ELEMENT_NODE && named(node->getLocalName()) &&
            inNamespace(node->getNamespaceURI())) {
            found.push_back(static_cast<DOMElement*>(node));
        }
        if (DOMNode* child = node->getFirstChild()) {
            node = child;
            continue;
        }
        while (node != root && node->getNextSibling() == nullptr) node = node->getParentNode();
        // For a root with children a and c, where a holds b, the walk is a, b, c: from b it climbs
        // to a, whose sibling is c, and from c it climbs to root and ends.
        node = node == root ? nullptr : node->getNextSibling();
    }
    return found;
}

std::string attributeValue(DOMNamedNodeMap* attributes, const std::string& name, const std::string& namespaceUri) {
    if (attributes == nullptr) return {};
    DOMNode* item = nullptr;
    std::u16string xmlName = xml::toXml(name);
    // Without a namespace the name is compared with the whole qualified name, prefix included;
    // with one, it is the local name.
    if (namespaceUri.empty()) {
        item = attributes->getNamedItem(xmlName.c_str());
    } else {
        std::u16string xmlNamespace = xml::toXml(namespaceUri);
        item = attributes->getNamedItemNS(xmlNamespace.c_str(), xmlName.c_str());
    }
    // A missing attribute gives the same empty text as an empty one, so callers cannot tell them
    // apart.
    if (item == nullptr || item->getNodeType() != DOMNode::ATTRIBUTE_NODE) return {};
    return xml::fromXml(item->getNodeValue());
}

}  // namespace kq::filetag

/*
 * Checks the XML layer that tag code uses to read and write package parts. Test input is written
 * to a scratch file and parsed from there, which is also how the bounds on depth, size and entity
 * expansion are exercised. Two kinds of failure are kept apart: damaged or missing files raise the
 * parse exception of Xerces, while documents past a bound raise kqXMLException. The remaining
 * tests cover lookup of elements and attributes and a round trip through the writer.
 */
#include "filetag/XmlAccess.h"

#include <gtest/gtest.h>
#include <xercesc/sax/SAXParseException.hpp>

#include "common/Exception.h"
#include "filetag/PackageFixtures.h"
#include "support/ScratchDir.h"

namespace kq::filetag {
namespace {

using namespace xercesc;
using test::readFile;
using test::writeFile;
using xml::fromXml;
using xml::toXml;

// The members outlive the parsers and documents that the tests create as locals, so the XML
// library is still held when those are destroyed.
class XmlAccessTest : public ::testing::Test {
protected:
    // The counter gives each input its own file, so a test can parse several without one replacing
    // another.
    std::filesystem::path file(const std::string& content) {
        auto path = scratch_ / ("part" + std::to_string(count_++) + ".xml");
        writeFile(path, content);
        return path;
    }
    std::string rootText(const std::string& content) {
        XmlParser parser;
        DOMDocument* document = parseXmlFile(parser, file(content));
        // The text is converted to a std::string while the parser is still alive, because a Xerces
        // document normally belongs to the parser that built it.
        return fromXml(document->getDocumentElement()->getTextContent());
    }

    test::ScratchDir scratch_{test::ScratchDir::Tmpdir::kInside};
    XmlPlatformUse xml_;
    int count_ = 0;
};

// If a missing file were looked up, the parse would fail; if the existing file were read, its text
// would show up in the result. Plain text coming back rules out both.
TEST_F(XmlAccessTest, NothingOutsideThePartIsFetched) {
    // A DTD that does not exist is not loaded, and a schema location is not followed.
    EXPECT_EQ(rootText("<!DOCTYPE r SYSTEM \"missing.dtd\"><r>x</r>"), "x");
    // The undeclared element would also be an error if the document were validated against a
    // schema.
    EXPECT_EQ(rootText("<r xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xsi:noNamespaceSchemaLocation=\"missing.xsd\"><undeclared/>y</r>"),
              "y");
    // An external entity naming a real local file expands to nothing.
    auto secret = scratch_ / "secret.txt";
    writeFile(secret, "SECRET");
    EXPECT_EQ(rootText("<!DOCTYPE r [<!ENTITY s SYSTEM \"file://" + secret.string() + "\">]><r>a&s;b</r>"), "ab");
    // A parameter entity is expanded inside the DTD itself, so it takes another path than the
    // general entity above and needs its own check.
    EXPECT_EQ(rootText("<!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secret.string() + "\"> %p;]><r>c</r>"), "c");
}

TEST_F(XmlAccessTest, EntitiesExpandOnlyWithinBounds) {
    EXPECT_EQ(rootText("<!DOCTYPE r [<!ENTITY e \"ok\">]><r>&e;&e;&amp;</r>"), "okok&");
    // Character references and the predefined entities are not counted.
    std::string many;
    // Each round adds two references that stand for one character each, so 5000 rounds give 10000
    // characters. The count shows that none was dropped.
    for (int i = 0; i < 5000; ++i) many += "&amp;&#65;";
    EXPECT_EQ(rootText("<r>" + many + "</r>").size(), 10000u);

    std::string laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
    // Entity a holds 10 characters and each of the nine that follow refers ten times to the one
    // before, so j would expand to ten to the tenth characters. The parse has to stop during
    // expansion, not after it.
    for (char c = 'b'; c <= 'j'; ++c) {
        laughs += std::string("<!ENTITY ") + c + " \"";
        for (int i = 0; i < 10; ++i) laughs += std::string("&") + static_cast<char>(c - 1) + ";";
        laughs += "\">";
    }
    laughs += "]><r>&j;</r>";
    EXPECT_THROW(rootText(laughs), kqXMLException);

    // Here the declared value alone is one character over the bound; a single reference and no
    // nesting are enough to fail.
    std::string wide =
        "<!DOCTYPE r [<!ENTITY w \"" + std::string(XmlParser::kMaxEntityValueLength + 1, 'w') + "\">]><r>&w;</r>";
    EXPECT_THROW(rootText(wide), kqXMLException);
}

// Each case pairs a document that fills a bound exactly with one that goes past it, so an error of
// one in either direction is caught.
TEST_F(XmlAccessTest, DocumentsPastTheBoundsFailTheParse) {
    auto nested = [](std::size_t depth) {
        std::string open;
        std::string close;
        for (std::size_t i = 0; i < depth; ++i) {
            open += "<e>";
            close += "</e>";
        }
        return open + close;
    };
    // The number in each name keeps the attributes distinct; a repeated attribute name would be
    // malformed and fail for another reason.
    auto attributes = [](std::size_t count) {
        std::string element = "<r";
        for (std::size_t i = 0; i < count; ++i) element += " a" + std::to_string(i) + "=\"\"";
        return element + "/>";
    };
    auto elements = [](std::size_t count) {
        std::string body;
        for (std::size_t i = 0; i < count; ++i) body += "<e/>";
        return "<r>" + body + "</r>";
    };
    std::string wideEntity =
        "<!DOCTYPE r [<!ENTITY w \"" + std::string(XmlParser::kMaxEntityValueLength, 'w') + "\">]>";
    std::string manyReferences;
    // A reference is three characters long, so size / 3 counts them. The loop ends once count
    // times value length passes the attribute bound: with a value of 10 and a bound of 25 it would
    // stop at three, or 30 characters. The text case reuses the same string, although its length
    // is worked out from the attribute bound.
    while (manyReferences.size() / 3 * XmlParser::kMaxEntityValueLength <= XmlParser::kMaxAttributeLength) {
        manyReferences += "&w;";
    }
    const std::size_t kNodeCapElements = XmlParser::kMaxNodes - 1;  // the root is one node too
    struct Case {
        const char* label;
        std::string within;
        std::string beyond;
    };
    // In the text case, the part before the CDATA section and the section itself each stay below
    // the bound. With an even bound they add up to one more than it, so the case passes only if
    // both count towards the same total.
    const std::vector<Case> cases = {
        {"nesting", nested(XmlParser::kMaxDepth), nested(XmlParser::kMaxDepth + 1)},
        {"attributes of one element", attributes(XmlParser::kMaxAttributes), attributes(XmlParser::kMaxAttributes + 1)},
        {"nodes", elements(kNodeCapElements), elements(kNodeCapElements + 1)},
        {"attribute value", "<r a=\"" + std::string(XmlParser::kMaxAttributeLength, 'a') + "\"/>",
         "<r a=\"" + std::string(XmlParser::kMaxAttributeLength + 1, 'a') + "\"/>"},
        {"text", "<r>" + std::string(XmlParser::kMaxTextLength, 't') + "</r>",
         "<r>" + std::string(XmlParser::kMaxTextLength / 2, 't') + "<![CDATA[" +
             std::string(XmlParser::kMaxTextLength / 2 + 1, 'c') + "]]></r>"},
        // Expanded entities count as what they expand to.
        {"text from entities", wideEntity + "<r>&w;&w;</r>", wideEntity + "<r>" + manyReferences + "</r>"},
        {"attribute from entities", wideEntity + "<r a=\"&w;&w;\"/>", wideEntity + "<r a=\"" + manyReferences + "\"/>"},
    };
    // One parser serves all cases, so each case after the first also shows that counts from a
    // refused document don't carry over.
    XmlParser parser;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_NO_THROW(parseXmlFile(parser, file(c.within)));
        // Beyond a cap the file is too large for the limits, not damaged.
        try {
            parseXmlFile(parser, file(c.beyond));
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run.
            ADD_FAILURE() << "parsed beyond the cap";
        } catch (const kqXMLException& e) {
            EXPECT_EQ(e.failure(), ReadFailure::kTooLarge);
        }
    }
    // The bounds hold per document: a parser that refused one parses the next.
    EXPECT_NO_THROW(parseXmlFile(parser, file(nested(XmlParser::kMaxDepth))));
}

// The starting node itself isn't part of the result. Matches are found inside elements that don't
// match, such as number 2 within x, and inside other matches, such as number 4 within 3. Both the
// namespace and the local name have to agree.
TEST_F(XmlAccessTest, ElementsByNameWalksTheTreeInDocumentOrder) {
    XmlParser parser;
    DOMDocument* document = parseXmlFile(
        parser, file("<p:e xmlns:p=\"urn:p\" n=\"root\"><p:e n=\"1\"><x><p:e n=\"2\"/></x></p:e>"
                     "<e n=\"other namespace\"/><p:f n=\"other name\"/>text<p:e n=\"3\"><p:e n=\"4\"/></p:e></p:e>"));
    // A comma follows each element, so one without the attribute still leaves a mark in the
    // result.
    auto names = [](const std::vector<DOMElement*>& elements) {
        std::string joined;
        for (DOMElement* element : elements) joined += attributeValue(element->getAttributes(), "n") + ",";
        return joined;
    };
    EXPECT_EQ(names(elementsByName(document->getDocumentElement(), u"urn:p", u"e")), "1,2,3,4,");
    // From the document node the document element is a descendant too.
    EXPECT_EQ(names(elementsByName(document, u"urn:p", u"e")), "root,1,2,3,4,");
    // An empty namespace matches elements that have none. The lone comma stands for one match
    // without the n attribute; no match would give an empty string.
    EXPECT_EQ(names(elementsByName(document, u"", u"x")), ",");
    EXPECT_TRUE(elementsByName(document, u"urn:q", u"e").empty());
    EXPECT_TRUE(elementsByName(nullptr, u"urn:p", u"e").empty());
}

TEST_F(XmlAccessTest, MalformedOrMissingFileRaisesTheParseException) {
    XmlParser parser;
    // An unclosed element, an empty file, a wrong end tag and an undeclared entity: each breaks
    // well-formedness, so none of them is reported as a file that is too large.
    for (const std::string& content : {std::string("<Properties><property>"), std::string(""), std::string("<a></b>"),
                                       std::string("<a>&undefined;</a>")}) {
        SCOPED_TRACE(content);
        EXPECT_THROW(parseXmlFile(parser, file(content)), SAXParseException);
    }
    // A missing file is reported the same way as a damaged one, so callers need a single handler
    // for both.
    EXPECT_THROW(parseXmlFile(parser, scratch_ / "missing.xml"), SAXParseException);
    // The parser stays usable after a failure.
    EXPECT_EQ(fromXml(parseXmlFile(parser, file("<ok/>"))->getDocumentElement()->getTagName()), "ok");
}

TEST_F(XmlAccessTest, AttributesByNameAndNamespace) {
    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, file("<r xmlns:p=\"urn:p\" a=\"1\" p:b=\"2\"/>"));
    DOMNamedNodeMap* attributes = document->getDocumentElement()->getAttributes();
    EXPECT_EQ(attributeValue(attributes, "a"), "1");
    // Without a namespace the name is compared as written, prefix included; with one, as on the
    // next line, it is the local name and the prefix doesn't matter.
    EXPECT_EQ(attributeValue(attributes, "p:b"), "2");
    EXPECT_EQ(attributeValue(attributes, "b", "urn:p"), "2");
    // A missing attribute and a missing map both give an empty string, so this function can't tell
    // an absent attribute from an empty one.
    EXPECT_EQ(attributeValue(attributes, "missing"), "");
    EXPECT_EQ(attributeValue(nullptr, "a"), "");
}

TEST_F(XmlAccessTest, CreatedDocumentWritesAndParsesBack) {
    DOMImplementation* implementation = DOMImplementationRegistry::getDOMImplementation(u"Core");
    // A document made by the implementation has no parser to own it, so it needs an owner of its
    // own here.
    OwnedDocument created(implementation->createDocument(u"urn:root", u"Root", nullptr));
    DOMElement* child = created->createElementNS(u"urn:other", u"o:child");
    // The value mixes a non-ASCII letter in UTF-8 with characters that must be escaped in XML, to
    // test both the conversion and the writer.
    child->setAttribute(u"name", toXml("caf\xc3\xa9 & <x>").c_str());
    child->appendChild(created->createTextNode(u"text"));
    created->getDocumentElement()->appendChild(child);
    auto path = scratch_ / "written.xml";
    writeXmlFile(created.get(), path);
    // Searching backwards from position 0 can match only at the very start, so the result is 0
    // exactly when the file begins with the XML declaration.
    EXPECT_EQ(readFile(path).rfind("<?xml ", 0), 0u);

    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, path);
    DOMElement* root = document->getDocumentElement();
    EXPECT_EQ(fromXml(root->getNamespaceURI()), "urn:root");
    // If the writer added whitespace for layout, the first child would be a text node. The cast
    // would then give null, and the assertion stops the test before the pointer is used.
    auto* parsedChild = dynamic_cast<DOMElement*>(root->getFirstChild());
    ASSERT_NE(parsedChild, nullptr);
    EXPECT_EQ(fromXml(parsedChild->getNamespaceURI()), "urn:other");
    EXPECT_EQ(fromXml(parsedChild->getLocalName()), "child");
    EXPECT_EQ(attributeValue(parsedChild->getAttributes(), "name"), "caf\xc3\xa9 & <x>");
    EXPECT_EQ(fromXml(parsedChild->getTextContent()), "text");
}

// The parent directory doesn't exist, so the file can't be created. The test asks for some
// exception and leaves its type open.
TEST_F(XmlAccessTest, WritingToAnUncreatableFileFails) {
    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, file("<r/>"));
    EXPECT_ANY_THROW(writeXmlFile(document, scratch_ / "no-such-dir" / "out.xml"));
}

}  // namespace
}  // namespace kq::filetag

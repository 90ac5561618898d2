// The XMP text layer: the parser guard, the packet made from Info, and the two text edits
// that declare the tag property to PDF/A.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/TextConversion.h"
#include "kqpdf/KQPDF.h"
#include "kqpdf/KQPDFMetadataWriter.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"
#include "support/PdfFixture.h"

namespace kq::pdf {
namespace {

using test::countOf;
using test::crlfPacket;
using test::lfOnly;

// Holds the toolkit for each test, as KQPDF does for the library's callers.
class XmpTextTest : public ::testing::Test {
protected:
    KQPDF library_;
    void SetUp() override { ASSERT_TRUE(library_.started()); }
};

std::string nested(int depth) {
    std::string inner;
    for (int i = 0; i < depth; ++i) inner += "<dc:a rdf:parseType=\"Resource\">";
    for (int i = 0; i < depth; ++i) inner += "</dc:a>";
    std::string packet = crlfPacket();
    packet.insert(packet.find("   <dc:format>"), inner);
    return packet;
}

// The toolkit's parser recursed once per element and overflowed the stack on such packets.
TEST_F(XmpTextTest, DeeplyNestedPacketIsRefusedInsteadOfCrashing) {
    EXPECT_FALSE(xmp::isSafeToParse(nested(300000)));
    EXPECT_EQ(xmp::property(nested(300000), kTagNamespaceURI, kTagPropertyName), std::nullopt);
    EXPECT_TRUE(xmp::isSafeToParse(nested(100)));
    EXPECT_EQ(xmp::property(nested(100), kTagNamespaceURI, kTagPropertyName), std::string());
}

TEST_F(XmpTextTest, GuardRefusesWhatMustNotReachTheParser) {
    std::string doctype = crlfPacket();
    doctype.insert(doctype.find("<x:xmpmeta"), "<!DOCTYPE x [<!ENTITY e \"<a>\">]>");
    EXPECT_FALSE(xmp::isSafeToParse(doctype));
    EXPECT_FALSE(xmp::isSafeToParse("<x:xmpmeta>\xFF\xFE</x:xmpmeta>"));
    EXPECT_FALSE(xmp::isSafeToParse(std::string(xmp::kMaxPacketBytes + 1, ' ')));
    // Markup inside comments, CDATA and quoted attribute values does not count as nesting.
    std::string quoted = nested(10);
    quoted.insert(quoted.find("<dc:a"), "<!-- <a><a><a> --><![CDATA[<b><b>]]>");
    EXPECT_TRUE(xmp::isSafeToParse(quoted));
    EXPECT_TRUE(xmp::isSafeToParse(crlfPacket("D7.9.9-000000-1")));
}

TEST_F(XmpTextTest, ReadsAndSetsTheTagProperty) {
    EXPECT_EQ(xmp::property(crlfPacket("S1.2.3-000000-"), kTagNamespaceURI, kTagPropertyName), "S1.2.3-000000-");
    EXPECT_EQ(xmp::property("not xml", kTagNamespaceURI, kTagPropertyName), std::nullopt);
    std::optional<std::string> updated =
        xmp::withProperty(crlfPacket("S1.2.3-000000-"), kTagNamespaceURI, kTagPropertyName, "D7.9.9-000000-9");
    ASSERT_TRUE(updated);
    EXPECT_EQ(xmp::property(*updated, kTagNamespaceURI, kTagPropertyName), "D7.9.9-000000-9");
    EXPECT_EQ(countOf(*updated, "kqvlTag>"), 2u) << *updated;
}

// The toolkit printed "XML parsing failure" on standard error for every damaged packet.
TEST_F(XmpTextTest, OnlyPacketsThatNeverNameTheNamespaceAreLeftUnparsed) {
    std::string tagged = crlfPacket("S1.2.3-000000-");
    EXPECT_TRUE(xmp::mayHoldNamespace(tagged, kTagNamespaceURI));
    std::string other =
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
        "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\"/></rdf:RDF></x:xmpmeta>";
    EXPECT_FALSE(xmp::mayHoldNamespace(other, kTagNamespaceURI));
    // The name spelled with character references is still the namespace: such a packet is parsed.
    std::string hidden = tagged;
    std::string uri(kTagNamespaceURI);
    ASSERT_NE(hidden.find(uri), std::string::npos);
    for (std::size_t at; (at = hidden.find(uri)) != std::string::npos;) hidden.replace(at, 1, "&#104;");
    EXPECT_TRUE(xmp::mayHoldNamespace(hidden, kTagNamespaceURI));
    EXPECT_EQ(xmp::property(hidden, kTagNamespaceURI, kTagPropertyName), "S1.2.3-000000-");
}

TEST_F(XmpTextTest, OnlyTrailingPaddingIsLeftOutOfTheParse) {
    const std::string document = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
    const std::string head = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" + document;
    struct Case {
        std::string tail;
        bool trimmed;
    };
    const Case cases[] = {
        {"", true},
        {std::string(2000, ' ') + "\r\n<?xpacket end=\"w\"?>", true},
        {"\n \t<?xpacket end='r'?>\r\n", true},
        {"\n<?xpacket end=\"w\"", false},  // unterminated instruction
        {"\n<!-- note -->", false},        // not padding
        {"\n<other/>", false},
        {"\n<?xpacket end=\"w\"?>x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        std::string packet = head + c.tail;
        EXPECT_EQ(xmp::withoutTrailingPadding(packet), c.trimmed ? head : packet);
    }
    // A tagged packet, whose padding goes, reads the same as ever.
    std::string tagged = crlfPacket("S1.2.3-000000-");
    EXPECT_LT(xmp::withoutTrailingPadding(tagged).size(), tagged.size());
    EXPECT_EQ(xmp::property(tagged, kTagNamespaceURI, kTagPropertyName), "S1.2.3-000000-");
}

TEST_F(XmpTextTest, DamagedPacketLeavesStandardErrorQuietAndUsable) {
    std::string damaged = crlfPacket("D7.9.9-000000-1");
    damaged.resize(damaged.size() / 2);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(xmp::property(damaged, kTagNamespaceURI, kTagPropertyName), std::nullopt);
    EXPECT_EQ(xmp::withProperty(damaged, kTagNamespaceURI, kTagPropertyName, "D1.2.3-000000-"), std::nullopt);
    std::cerr << "still here" << std::flush;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "still here");
}

TEST_F(XmpTextTest, PacketFromInfoEndsLinesInCrLfAndCarriesTheFields) {
    xmp::DocumentInfo info;
    info.title = "Caf\xC3\xA9 report";
    info.producer = "qpdf";
    info.creationDate = "D:20240102030405+01'30'";
    info.modDate = "not a date";
    std::optional<std::string> packet = xmp::packetFromInfo(info);
    ASSERT_TRUE(packet);
    EXPECT_EQ(countOf(*packet, "\n"), countOf(*packet, "\r\n"));
    EXPECT_NE(packet->find("</rdf:RDF>\r\n</x:xmpmeta>"), std::string::npos);
    EXPECT_NE(packet->find("Caf\xC3\xA9 report"), std::string::npos);
    EXPECT_NE(packet->find("2024-01-02T03:04:05+01:30"), std::string::npos);
    EXPECT_EQ(packet->find("ModifyDate"), std::string::npos);
}

TEST(XmpDateTest, ConvertsPdfDates) {
    struct Case {
        const char* pdf;
        std::optional<std::string> xmp;
    };
    for (const Case& c : {
             Case{"D:2024", "2024"},
             Case{"D:202401", "2024-01"},
             Case{"D:20240102", "2024-01-02"},
             Case{"D:2024010203", "2024-01-02T03:00"},
             Case{"D:20240102030405Z", "2024-01-02T03:04:05Z"},
             Case{"D:20240102030405-05'00'", "2024-01-02T03:04:05-05:00"},
             Case{"D:20240102030405+01'", "2024-01-02T03:04:05+01:00"},
             Case{"20240102", "2024-01-02"},
             Case{"D:20240", std::nullopt},
             Case{"D:24", std::nullopt},
             Case{"", std::nullopt},
         }) {
        EXPECT_EQ(xmp::xmpDateFromPdfDate(c.pdf), c.xmp) << c.pdf;
    }
}

std::string dataFile(const std::string& name) { return test::readFile(test::testData(name)); }

// Packets already laid out as the write lays them out (CR LF, one-space indentation, as the
// toolkit serializes) come out byte for byte as the text edits of earlier versions made them.
TEST_F(XmpTextTest, PacketsInTheWritersLayoutComeOutAsBefore) {
    struct Case {
        const char* name;
        const char* tag;
    };
    for (const Case& c : {Case{"plain", "D7.9.9-659600-12345"}, Case{"retag", "S7.9.9-000000-999999"},
                          Case{"info", "D7.9.9-659600-4409"}, Case{"pdfa", "D7.9.9-000000-34705"},
                          Case{"foreign", "D7.9.9-000000-34705"}}) {
        std::string whyNot;
        std::optional<std::string> tagged =
            KQPDFMetadataWriter::taggedPacket(dataFile("xmp/" + std::string(c.name) + "-in.xmp"), c.tag, whyNot);
        ASSERT_TRUE(tagged) << c.name << ": " << whyNot;
        EXPECT_EQ(*tagged, dataFile("xmp/" + std::string(c.name) + "-out.xmp")) << c.name;
    }
}

// The size is patched into a written file by an edit of the packet that keeps its length.
TEST_F(XmpTextTest, ReplacementKeepsThePacketsLength) {
    const std::string packet = dataFile("xmp/plain-out.xmp");
    const std::string from = "<kqvlPDF:kqvlTag>D7.9.9-659600-12345</kqvlPDF:kqvlTag>";
    ASSERT_EQ(countOf(packet, from), 1u);
    for (const char* to : {"<kqvlPDF:kqvlTag>D7.9.9-659600-123456789</kqvlPDF:kqvlTag>",
                           "<kqvlPDF:kqvlTag>D7.9.9-659600-1</kqvlPDF:kqvlTag>",
                           "<kqvlPDF:kqvlTag>D7.9.9-659600-54321</kqvlPDF:kqvlTag>"}) {
        std::optional<std::string> edited = xmp::replacedKeepingLength(packet, from, to);
        ASSERT_TRUE(edited) << to;
        EXPECT_EQ(edited->size(), packet.size());
        EXPECT_EQ(countOf(*edited, to), 1u);
        // The document is what the toolkit would have written with that value.
        std::string_view document = xmp::withoutTrailingPadding(*edited);
        std::string expected = packet.substr(0, packet.find("</x:xmpmeta>") + 12);
        expected.replace(expected.find(from), from.size(), to);
        EXPECT_EQ(document, expected);
        EXPECT_TRUE(xmp::property(*edited, kTagNamespaceURI, kTagPropertyName));
    }
    // Not there, there twice, or no padding to take the difference: no edit.
    EXPECT_FALSE(xmp::replacedKeepingLength(packet, "<kqvlPDF:kqvlTag>absent", "x"));
    EXPECT_FALSE(xmp::replacedKeepingLength(packet + packet, from, from));
    std::string unpadded = std::string(xmp::withoutTrailingPadding(packet)) + "<?xpacket end=\"w\"?>";
    EXPECT_FALSE(xmp::replacedKeepingLength(unpadded, from, "<kqvlPDF:kqvlTag>D7.9.9-659600-123456</kqvlPDF:kqvlTag>"));
}

TEST_F(XmpTextTest, ExtensionEditsWorkOnTheDataModel) {
    std::string whyNot;
    // Repeats of the description go, other descriptions stay.
    std::unique_ptr<xmp::ParsedPacket> foreign = xmp::ParsedPacket::parse(dataFile("xmp/foreign-out.xmp"), whyNot);
    ASSERT_TRUE(foreign) << whyNot;
    ASSERT_TRUE(foreign->append("http://www.aiim.org/pdfa/ns/extension/", "schemas", 0, true));
    ASSERT_TRUE(
        foreign->set("http://www.aiim.org/pdfa/ns/extension/", "schemas[3]/pdfaSchema:namespaceURI", kTagNamespaceURI));
    ASSERT_TRUE(KQPDFMetadataWriter::ensureExtensionContainer(*foreign));
    ASSERT_TRUE(KQPDFMetadataWriter::insertSchemaDescription(*foreign));
    std::optional<std::string> out = foreign->serialize();
    ASSERT_TRUE(out);
    EXPECT_EQ(countOf(*out, "http://ns.trimora.com/pdf/tagging/</pdfaSchema:namespaceURI>"), 1u) << *out;
    EXPECT_EQ(countOf(*out, "http://ns.adobe.com/pdfx/1.3/</pdfaSchema:namespaceURI>"), 1u);
    EXPECT_EQ(countOf(*out, "<pdfaid:part>2</pdfaid:part>"), 1u);
    // What the parser refuses is named.
    EXPECT_FALSE(xmp::ParsedPacket::parse("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF", whyNot));
    EXPECT_EQ(whyNot, "it is not well-formed XML");
    EXPECT_FALSE(xmp::ParsedPacket::parse(nested(300000), whyNot));
    EXPECT_EQ(whyNot, "it is nested deeper than 256 elements");
}

}  // namespace
}  // namespace kq::pdf

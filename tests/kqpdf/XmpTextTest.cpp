// The XMP text layer: the parser guard, the packet made from Info, and the two text edits
// that declare the tag property to PDF/A.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "PdfFixture.h"
#include "common/TextConversion.h"
#include "kqpdf/KQPDF.h"
#include "kqpdf/KQPDFMetadataWriter.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"

namespace kq {
namespace {

using testing::countOf;
using testing::crlfPacket;
using testing::lfOnly;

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

TEST_F(XmpTextTest, FreshContainerAndDescriptionKeepTheIndentation) {
    std::u16string packet = text::utf8ToUtf16(crlfPacket());
    ASSERT_TRUE(KQPDFMetadataWriter::ensureExtensionContainer(packet));
    ASSERT_TRUE(KQPDFMetadataWriter::insertSchemaDescription(packet));
    std::string edited = text::utf16ToUtf8(packet);
    EXPECT_NE(edited.find("\r\n     <rdf:li rdf:parseType=\"Resource\">\r\n"
                          "      <pdfaSchema:schema>Trimora tag schema</pdfaSchema:schema>\r\n"),
              std::string::npos)
        << edited;
    EXPECT_NE(edited.find("     </rdf:li>\r\n    </rdf:Bag>\r\n   </pdfaExtension:schemas>\r\n  </rdf:Description>\r\n"
                          " </rdf:RDF>\r\n</x:xmpmeta>"),
              std::string::npos)
        << edited;
    // What the edits produce is XMP that the toolkit reads, with the schema where PDF/A wants it.
    std::optional<std::string> withTag =
        xmp::withProperty(edited, kTagNamespaceURI, kTagPropertyName, "D1.2.3-000000-");
    ASSERT_TRUE(withTag);
    EXPECT_EQ(xmp::property(*withTag, kTagNamespaceURI, kTagPropertyName), "D1.2.3-000000-");
    EXPECT_EQ(countOf(*withTag, "http://ns.trimora.com/pdf/tagging/</pdfaSchema:namespaceURI>"), 1u);
}

TEST_F(XmpTextTest, ExistingContainerIsKeptAndGainsTheDescription) {
    std::u16string packet = text::utf8ToUtf16(crlfPacket());
    ASSERT_TRUE(KQPDFMetadataWriter::ensureExtensionContainer(packet));
    std::u16string once = packet;
    ASSERT_TRUE(KQPDFMetadataWriter::ensureExtensionContainer(packet));
    EXPECT_EQ(packet, once);
    ASSERT_TRUE(KQPDFMetadataWriter::insertSchemaDescription(packet));
    EXPECT_EQ(countOf(text::utf16ToUtf8(packet), "<pdfaExtension:schemas>"), 1u);
}

TEST_F(XmpTextTest, EditsFailWithoutTheirAnchors) {
    std::u16string lf = text::utf8ToUtf16(lfOnly(crlfPacket()));
    std::u16string lfBefore = lf;
    EXPECT_FALSE(KQPDFMetadataWriter::ensureExtensionContainer(lf));
    EXPECT_EQ(lf, lfBefore);
    // A container laid out otherwise than the block: the description has nowhere to go.
    std::string other = crlfPacket();
    other.insert(other.find(" </rdf:RDF>"),
                 "  <rdf:Description rdf:about=\"\" xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\">\r\n"
                 "<pdfaExtension:schemas><rdf:Bag></rdf:Bag></pdfaExtension:schemas>\r\n"
                 "  </rdf:Description>\r\n");
    std::u16string otherText = text::utf8ToUtf16(other);
    EXPECT_TRUE(KQPDFMetadataWriter::ensureExtensionContainer(otherText));
    EXPECT_FALSE(KQPDFMetadataWriter::insertSchemaDescription(otherText));
}

}  // namespace
}  // namespace kq

// The tag property read without the XMP toolkit: it must give the toolkit's answer wherever it
// answers, answer for the packets that writers produce, and leave every unusual form alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "kqpdf/KQPDF.h"
#include "kqpdf/SimplePropertyReader.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"
#include "support/PdfFixture.h"

namespace kq::pdf {
namespace {

using test::crlfPacket;
using test::testData;

// A fresh reader is built for each call, so nothing carries over from one packet to the next. The
// two empty-looking results differ: nullopt means the reader declined the packet, while an empty
// string is an answer, given for an absent property as well as for an empty one.
std::optional<std::string> ownAnswer(const std::string& packet) {
    return xmp::SimplePropertyReader(kTagNamespaceURI, kTagPropertyName).read(packet);
}

// As the readers take it: an absent property and an unreadable packet alike.
std::string toolkitAnswer(const std::string& packet) {
    // Because absence and failure both fold into an empty string here, a test can learn from this
    // only whether a value was found, not why there is none.
    return xmp::property(packet, kTagNamespaceURI, kTagPropertyName).value_or("");
}

// The packet's one rdf:Description holding `body`, with the tag namespace bound to "k" and
// Dublin Core to "dc" unless `declarations` says otherwise.
std::string packet(const std::string& body, const std::string& declarations = "",
                   const std::string& descriptionAttributes = "rdf:about=\"\"") {
    // The body is pasted in unescaped, so a case may close the description itself and open
    // another; the closing tag written here then ends the last one. A non-empty `declarations`
    // replaces both default bindings rather than adding to them, so such a case has to bind each
    // prefix it wants bound.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
           "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"test\">\n"
           " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
           "  <rdf:Description " +
           descriptionAttributes + " " +
           (declarations.empty()
                ? "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
                : declarations) +
           ">\n   " + body + "\n  </rdf:Description>\n </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
}

class SimplePropertyReaderTest : public ::testing::Test {
protected:
    KQPDF library_;  // the toolkit, for the comparisons
    // A failed ASSERT in SetUp keeps the test body from running, so no comparison is made against
    // a toolkit that did not start.
    void SetUp() override { ASSERT_TRUE(library_.started()); }
};

// One expected value serves both readers; `form` only labels a failure.
struct Answered {
    const char* form;
    std::string packet;
    std::string value;
};

TEST_F(SimplePropertyReaderTest, AnswersTheFormsWritersUseAsTheToolkitDoes) {
    // A structure whose field holds an array, whose second item is written as attributes alone on
    // an empty element. The reader has to pass over all of it and still find the tag that follows.
    const std::string struct_ =
        "<dc:s rdf:parseType=\"Resource\"><dc:a>1</dc:a><dc:b><rdf:Seq><rdf:li>x</rdf:li>"
        "<rdf:li dc:f=\"1\" dc:g=\"2\"/></rdf:Seq></dc:b></dc:s>";
    // In "references", &#65; is A, &#x042; is B, &#233; becomes the two UTF-8 bytes C3 A9 and
    // &#xA; a newline. Line ends follow XML: in an element, a literal CR LF or lone CR becomes one
    // LF, while &#13; stays a CR; in an attribute, a literal CR LF or tab becomes one space, while
    // &#10; stays a newline. A tag nested inside another property is not the document's tag, hence
    // the empty answer in "same name deeper down".
    const std::vector<Answered> cases = {
        {"toolkit layout", crlfPacket("D7.9.9-659600-4759"), "D7.9.9-659600-4759"},
        {"element", packet("<k:kqvlTag>S1.2.3-0A1B2C-9</k:kqvlTag>"), "S1.2.3-0A1B2C-9"},
        {"attribute", packet("", "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\" k:kqvlTag=\"v\""), "v"},
        {"other prefix", packet("<t:kqvlTag>v</t:kqvlTag>", "xmlns:t=\"http://ns.trimora.com/pdf/tagging/\""), "v"},
        {"preferred prefix bound elsewhere",
         packet("<kqvlPDF:kqvlTag>no</kqvlPDF:kqvlTag><k:kqvlTag>yes</k:kqvlTag>",
                "xmlns:kqvlPDF=\"http://example.com/\" xmlns:k=\"http://ns.trimora.com/pdf/tagging/\""),
         "yes"},
        {"references", packet("<k:kqvlTag>&lt;&amp;&gt;&#65;&#x042;&apos;&quot;&#233;&#xA;</k:kqvlTag>"),
         "<&>AB'\"\xC3\xA9\n"},
        {"reference in the namespace name",
         packet("<k:kqvlTag>v</k:kqvlTag>", "xmlns:k=\"http://ns.trimora.com/pdf/tagging&#47;\""), "v"},
        {"line ends in a value", packet("<k:kqvlTag>a\r\nb\rc&#13;</k:kqvlTag>"), "a\nb\nc\r"},
        {"line ends in an attribute",
         packet("", "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\" k:kqvlTag=\"a\r\nb\tc&#10;\""), "a b c\n"},
        {"empty element", packet("<k:kqvlTag/>"), ""},
        {"absent", packet("<dc:format>application/pdf</dc:format>"), ""},
        {"second description",
         packet("<dc:format>x</dc:format></rdf:Description><rdf:Description rdf:about=\"\" "
                "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\"><k:kqvlTag>v</k:kqvlTag>"),
         "v"},
        {"beside structures, arrays and languages",
         packet(struct_ + "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">t</rdf:li></rdf:Alt></dc:title>"
                          "<dc:rights xml:lang=\"en\"/><k:kqvlTag>v</k:kqvlTag>"),
         "v"},
        {"same name deeper down", packet("<dc:s rdf:parseType=\"Resource\"><k:kqvlTag>no</k:kqvlTag></dc:s>"), ""},
        // As Acrobat 5 wrote them.
        {"default namespace and unprefixed about",
         packet("<k:kqvlTag>v</k:kqvlTag>",
                "xmlns=\"http://ns.trimora.com/pdf/tagging/\" xmlns:k=\"http://ns.trimora.com/pdf/tagging/\"",
                "about=\"\""),
         "v"},
        {"bare rdf:RDF",
         "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
         "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\"><k:kqvlTag>v</k:kqvlTag></rdf:Description></rdf:RDF>",
         "v"},
    };
    for (const Answered& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(ownAnswer(c.packet), c.value);
        // Holds the table itself to the toolkit: an expected value that only the own reader agrees
        // with fails here.
        EXPECT_EQ(toolkitAnswer(c.packet), c.value);
    }
}

// Declining must show as nullopt. An empty string would pass for "no tag here", and a tag in one
// of these forms would be lost without a failure. What the toolkit makes of them is not compared.
TEST_F(SimplePropertyReaderTest, LeavesUnusualFormsToTheToolkit) {
    // Several packets hold a perfectly plain tag and are unusual only elsewhere: a repeated
    // dc:format before it, an unbound prefix after it, an element past the end of the document.
    // The reader therefore cannot return at the first match; it has to go through the whole packet
    // before it answers.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"structured value", packet("<k:kqvlTag rdf:parseType=\"Resource\"><dc:a>1</dc:a></k:kqvlTag>")},
        {"array value", packet("<k:kqvlTag><rdf:Bag><rdf:li>1</rdf:li></rdf:Bag></k:kqvlTag>")},
        {"qualified value", packet("<k:kqvlTag xml:lang=\"en\">v</k:kqvlTag>")},
        {"rdf:value", packet("<k:kqvlTag rdf:parseType=\"Resource\"><rdf:value>v</rdf:value></k:kqvlTag>")},
        {"URI value", packet("<k:kqvlTag rdf:resource=\"http://example.com/\"/>")},
        {"literal parse type", packet("<k:kqvlTag rdf:parseType=\"Literal\">v</k:kqvlTag>")},
        {"duplicate", packet("<k:kqvlTag>a</k:kqvlTag><k:kqvlTag>b</k:kqvlTag>")},
        {"duplicate of another property", packet("<dc:format>a</dc:format><dc:format>b</dc:format>"
                                                 "<k:kqvlTag>v</k:kqvlTag>")},
        {"namespace declared on the property",
         packet("<t:kqvlTag xmlns:t=\"http://ns.trimora.com/pdf/tagging/\">v</t:kqvlTag>")},
        {"property in the default namespace",
         packet("<kqvlTag>v</kqvlTag>", "xmlns=\"http://ns.trimora.com/pdf/tagging/\"")},
        {"two subjects on one description", packet("<k:kqvlTag>v</k:kqvlTag>", "", "rdf:about=\"\" about=\"\"")},
        {"different subjects", packet("<k:kqvlTag>v</k:kqvlTag></rdf:Description><rdf:Description rdf:about=\"b\">",
                                      "xmlns:k=\"http://ns.trimora.com/pdf/tagging/\"", "rdf:about=\"a\"")},
        {"unterminated", packet("<k:kqvlTag>v</k:kqvlTa>")},
        {"unbound prefix", packet("<k:kqvlTag>v</k:kqvlTag><z:a>1</z:a>")},
        {"unknown entity", packet("<k:kqvlTag>&nbsp;</k:kqvlTag>")},
        {"control character reference", packet("<k:kqvlTag>a&#1;</k:kqvlTag>")},
        // The toolkit reads it as a space.
        {"short hexadecimal reference", packet("<k:kqvlTag>&#x41;</k:kqvlTag>")},
        {"raw control character", packet("<k:kqvlTag>a\x01</k:kqvlTag>")},
        {"CDATA", packet("<k:kqvlTag><![CDATA[v]]></k:kqvlTag>")},
        {"comment inside", packet("<k:kqvlTag>a<!-- -->b</k:kqvlTag>")},
        {"text beside properties", packet("text<k:kqvlTag>v</k:kqvlTag>")},
        {"misplaced rdf:li", packet("<rdf:li>x</rdf:li><k:kqvlTag>v</k:kqvlTag>")},
        {"property without namespace", packet("<plain>x</plain><k:kqvlTag>v</k:kqvlTag>")},
        {"content after the document", crlfPacket("v") + "<junk/>"},
    };
    for (const auto& [form, text] : cases) {
        EXPECT_EQ(ownAnswer(text), std::nullopt) << form;
    }
}

// Every packet of the sample PDFs (real producers' packets among them, and tags written by
// exiftool) and of tests/data/xmp: wherever the own reader answers, the toolkit agrees; and it
// answers for the tagged packets, the ones whose reads it exists to speed up.
TEST_F(SimplePropertyReaderTest, AgreesWithTheToolkitOnEverySamplePacket) {
    // File name and packet bytes; the name serves only to say which sample failed.
    std::vector<std::pair<std::string, std::string>> packets;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(testData(""))) {
        if (!entry.is_regular_file()) continue;
        std::string name = entry.path().lexically_relative(testData("")).string();
        std::string extension = entry.path().extension().string();
        if (extension == ".xmp") {
            packets.emplace_back(name, test::readFile(entry.path()));
        } else if (extension == ".pdf") {
            // An exception from one PDF drops that file alone, and the walk goes on to the others.
            try {
                std::string bytes = test::metadataOf(entry.path());
                // A PDF without metadata would give both readers an empty packet and swell the
                // count checked below without testing anything.
                if (!bytes.empty()) packets.emplace_back(name, bytes);
            } catch (const std::exception&) {
                // Damaged or locked: nothing to compare.
            }
        }
    }
    // Without this floor, a data folder that had lost its samples would let the loop below pass
    // with nothing compared.
    ASSERT_GE(packets.size(), 20u);
    std::size_t answered = 0;
    std::size_t tagged = 0;
    for (const auto& [name, bytes] : packets) {
        std::optional<std::string> own = ownAnswer(bytes);
        std::string theirs = toolkitAnswer(bytes);
        // Declining is allowed by itself, so a missing answer is not compared here; a wrong answer
        // is a failure.
        if (own) {
            ++answered;
            EXPECT_EQ(*own, theirs) << name;
        }
        // The toolkit decides which packets count as tagged. For those, declining is a failure
        // too: the result would still be right by way of the toolkit, but the quick path would be
        // lost.
        if (!theirs.empty()) {
            ++tagged;
            EXPECT_TRUE(own) << name << ": a tagged packet left to the toolkit";
        }
    }
    // Keeps the check on tagged packets from passing because no sample was tagged.
    EXPECT_GE(tagged, 6u);
    // For information only: how many untagged packets get an answer is not held to a number.
    std::cout << "own reader answered " << answered << " of " << packets.size() << " packets\n";
}

}  // namespace
}  // namespace kq::pdf

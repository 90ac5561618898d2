/*
 * Tests reading and rewriting the custom properties part of an OOXML package, and the relationship
 * and content type entries that declare it. saveWith() writes a package, changes its properties
 * through a callback, saves, commits and reads the archive back; children() then parses a part
 * into plain Element values to compare. Other tests take these steps themselves, to load only, to
 * save twice, to work on the content types alone or to make the load or the save fail.
 */
#include "filetag/CustomProperties.h"

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "filetag/ContentTypes.h"
#include "filetag/PackageFixtures.h"
#include "filetag/XmlAccess.h"
#include "support/ScratchDir.h"
#include "zip/LibzipArchive.h"

namespace kq::filetag {
namespace {

using namespace xercesc;
using namespace kq::test;
using xml::fromXml;

// One element of a rewritten part, in document order. The serializer orders attributes by
// name, whatever order they were set in, so they are compared as a map.
struct Element {
    std::string name;
    std::map<std::string, std::string> attributes;
    // Text of the whole element, descendants included, so a property's value shows here although
    // it sits in the vt: child.
    std::string text;
    std::string childName;
    friend bool operator==(const Element&, const Element&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print an Element when a
// comparison fails.
void PrintTo(const Element& e, std::ostream* out) {
    *out << "<" << e.name;
    for (const auto& [name, value] : e.attributes) *out << " " << name << "=\"" << value << "\"";
    *out << ">" << e.childName << ":" << e.text;
}

// Parses the text by way of a file in the scratch folder and returns the root's child elements.
// Names and values are copied into strings, so the result does not depend on the document.
std::vector<Element> children(const std::string& xmlText, ScratchDir& scratch) {
    auto path = scratch / "inspect.xml";
    writeFile(path, xmlText);
    XmlParser parser;
    DOMDocument* document = parseXmlFile(parser, path);
    std::vector<Element> result;
    for (DOMNode* node = document->getDocumentElement()->getFirstChild(); node; node = node->getNextSibling()) {
        if (node->getNodeType() != DOMNode::ELEMENT_NODE) continue;
        Element element{fromXml(node->getNodeName()), {}, fromXml(node->getTextContent()), {}};
        DOMNamedNodeMap* attributes = node->getAttributes();
        for (XMLSize_t i = 0; i < attributes->getLength(); ++i) {
            std::string name = fromXml(attributes->item(i)->getNodeName());
            // Namespace declarations, xmlns and xmlns:vt alike, are left out so that they do not
            // affect a comparison.
            if (name.rfind("xmlns", 0) == 0) continue;
            element.attributes.emplace(name, fromXml(attributes->item(i)->getNodeValue()));
        }
        if (DOMNode* child = node->getFirstChild(); child && child->getNodeType() == DOMNode::ELEMENT_NODE) {
            element.childName = fromXml(child->getNodeName());
        }
        result.push_back(element);
    }
    return result;
}

// The element expected for a saved property: property("A", 2, "lpwstr", "1") is a property element
// with pid 2 whose first child is vt:lpwstr and whose text is 1.
Element property(const std::string& name, int pid, const std::string& type, const std::string& value,
                 const std::string& fmtid = kUserFmtid) {
    return {"property", {{"name", name}, {"fmtid", fmtid}, {"pid", std::to_string(pid)}}, value, "vt:" + type};
}

class CustomPropertiesTest : public ::testing::Test {
protected:
    // Loads, lets the test change the properties, saves and commits; returns the new package.
    ArchiveContent saveWith(const std::vector<ArchiveEntry>& entries,
                            const std::function<void(CustomProperties&)>& change) {
        writeArchive(package_, entries);
        zip::LibzipArchive zip(package_);
        {
            CustomProperties properties(zip);
            change(properties);
            properties.save();
        }
        zip.commit(true);
        return readArchive(package_);
    }

    ScratchDir scratch_{ScratchDir::Tmpdir::kInside};
    XmlPlatformUse xml_;
    std::filesystem::path package_ = scratch_ / "doc.docx";
};

TEST_F(CustomPropertiesTest, LoadsUserDefinedPropertiesOnly) {
    writeArchive(
        package_,
        wordPackage(customXml(
            propertyXml("Plain", "lpwstr", "text") + propertyXml("Number", "i4", "42", 3) +
            propertyXml("Lower", "lpwstr", "l", 4, "{d5cdd505-2e9c-101b-9397-08002b2cf9ae}") +
            propertyXml("Foreign", "lpwstr", "f", 5, "{00000000-0000-0000-0000-000000000000}") + "<property fmtid=\"" +
            kUserFmtid + "\" pid=\"6\" name=\"Empty\"><vt:lpwstr/></property>" + "<property fmtid=\"" + kUserFmtid +
            "\" pid=\"7\" name=\"Twice\"><vt:lpwstr>first</vt:lpwstr>"
            "<other:x xmlns:other=\"urn:o\">ignored</other:x><vt:i4>9</vt:i4></property>" +
            propertyXml("Dup", "lpwstr", "early", 8) + propertyXml("Dup", "lpwstr", "late", 9))));
    // The format id matches in either letter case, so Lower is found, while Foreign under another
    // id is not. Of the two properties named Dup the later one stays. In Twice the child from
    // another namespace is skipped and vt:i4 follows vt:lpwstr, so the result is i4 with 9.
    zip::LibzipArchive zip(package_);
    CustomProperties properties(zip);
    EXPECT_TRUE(properties.hasProperty("Plain"));
    EXPECT_EQ(properties.getProperty("Plain")->value, "text");
    EXPECT_EQ(properties.getProperty("Number")->type, "i4");
    EXPECT_EQ(properties.getProperty("Lower")->value, "l");
    EXPECT_FALSE(properties.hasProperty("Foreign"));
    EXPECT_EQ(properties.getProperty("Empty")->type, "lpwstr");
    EXPECT_EQ(properties.getProperty("Empty")->value, "");
    // The last value child decides.
    EXPECT_EQ(properties.getProperty("Twice")->type, "i4");
    EXPECT_EQ(properties.getProperty("Twice")->value, "9");
    EXPECT_EQ(properties.getProperty("Dup")->value, "late");
    // Lookup of a missing name adds an empty property.
    EXPECT_FALSE(properties.hasProperty("Missing"));
    EXPECT_EQ(properties.getProperty("Missing")->type, "");
    EXPECT_TRUE(properties.hasProperty("Missing"));
}

TEST_F(CustomPropertiesTest, SaveRewritesUserPropertiesInNameOrderAfterTheOthers) {
    std::string foreign = propertyXml("Foreign", "lpwstr", "f", 9, "{00000000-0000-0000-0000-000000000000}");
    auto content = saveWith(
        wordPackage(customXml(propertyXml("b", "lpwstr", "B", 2) + foreign + propertyXml("A", "lpwstr", "1", 3) +
                              propertyXml("a", "lpwstr", "", 4, "{d5cdd505-2e9c-101b-9397-08002b2cf9ae}") +
                              propertyXml("Dup", "lpwstr", "early", 5) + propertyXml("Dup", "lpwstr", "late", 6))),
        [](CustomProperties& properties) {
            properties.getProperty("b")->value = "changed";
            properties.getProperty("Unset");  // created by lookup: no type, so not written
        });
    // Foreign keeps its pid 9 and comes first. The user properties follow in byte order, capitals
    // before small letters, and are numbered afresh from 2: A, Dup, a and b get 2 to 5 whatever
    // they had before. The property a, loaded with a lower-case format id, is written with
    // kUserFmtid, and its empty value does not drop it as the missing type drops Unset.
    EXPECT_EQ(children(content.bytes.at("docProps/custom.xml"), scratch_),
              (std::vector<Element>{
                  property("Foreign", 9, "lpwstr", "f", "{00000000-0000-0000-0000-000000000000}"),
                  property("A", 2, "lpwstr", "1"),
                  property("Dup", 3, "lpwstr", "late"),
                  property("a", 4, "lpwstr", ""),
                  property("b", 5, "lpwstr", "changed"),
              }));
    // The package already declared the part, so neither the relationships nor the content
    // types are rewritten.
    EXPECT_EQ(content.bytes.at("_rels/.rels"), relationshipsXml());
    EXPECT_EQ(content.bytes.at("[Content_Types].xml"), contentTypesXml(kCustomOverride));
}

TEST_F(CustomPropertiesTest, SaveCreatesThePartWithItsRelationshipAndContentType) {
    std::vector<ArchiveEntry> entries = wordPackage();
    // wordPackage() puts the content types at index 0 and the relationships at index 1; the tests
    // that replace or erase these entries rely on that order.
    entries[1].content = relationshipsXml({"rId1", "rId7", "R5"});
    auto content = saveWith(entries, [](CustomProperties& properties) {
        auto tag = properties.getProperty("TrimoraVersion");
        tag->type = "lpwstr";
        tag->value = "D7.0.5";
    });
    EXPECT_EQ(children(content.bytes.at("docProps/custom.xml"), scratch_),
              (std::vector<Element>{property("TrimoraVersion", 2, "lpwstr", "D7.0.5")}));
    // The new element comes last. Its id is one above the highest rId number, 7; R5 does not
    // count.
    Element relationship = children(content.bytes.at("_rels/.rels"), scratch_).back();
    EXPECT_EQ(
        relationship,
        (Element{"Relationship",
                 {{"Id", "rId8"},
                  {"Type", "http://schemas.openxmlformats.org/officeDocument/2006/relationships/custom-properties"},
                  {"Target", "docProps/custom.xml"}},
                 "",
                 ""}));
    Element override = children(content.bytes.at("[Content_Types].xml"), scratch_).back();
    EXPECT_EQ(override,
              (Element{"Override",
                       {{"ContentType", "application/vnd.openxmlformats-officedocument.custom-properties+xml"},
                        {"PartName", "/docProps/custom.xml"}},
                       "",
                       ""}));
}

TEST_F(CustomPropertiesTest, NextRelationshipIdentifier) {
    // The number is read from the digits after rId up to the first other character: rId3x counts
    // as 3 and gives rId4, and with no rId at all the first id is rId1. A number too large for 32
    // bits gives 4294967296, one above the largest unsigned 32-bit value, and not a wrapped 0.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"rId1", "rId7", "R5"}, "rId8"},
        {{"R1", "relationship2"}, "rId1"},
        {{"rId", "rId3x"}, "rId4"},
        {{"rId99999999999"}, "rId4294967296"},
    };
    for (const auto& [ids, expected] : cases) {
        SCOPED_TRACE(expected);
        std::vector<ArchiveEntry> entries = wordPackage();
        entries[1].content = relationshipsXml(ids);
        // Nothing is set here, yet the save is expected to add the relationship.
        auto content = saveWith(entries, [](CustomProperties& properties) { properties.hasProperty("x"); });
        Element added = children(content.bytes.at("_rels/.rels"), scratch_).back();
        EXPECT_EQ(added.attributes.at("Id"), expected);
    }
}

TEST_F(CustomPropertiesTest, SavingTwiceWritesTheSamePart) {
    writeArchive(package_, wordPackage());
    zip::LibzipArchive zip(package_);
    CustomProperties properties(zip);
    auto tag = properties.getProperty("T");
    tag->type = "lpwstr";
    tag->value = "v";
    properties.save();
    // The second save has to take account of the part, the relationship and the override that the
    // first one added, although nothing is committed yet.
    properties.save();
    zip.commit(true);
    auto content = readArchive(package_);
    EXPECT_EQ(std::count(content.order.begin(), content.order.end(), "docProps/custom.xml"), 1);
    // The package brings one relationship and three content type entries; each list gains exactly
    // one.
    EXPECT_EQ(children(content.bytes.at("_rels/.rels"), scratch_).size(), 2u);
    EXPECT_EQ(children(content.bytes.at("[Content_Types].xml"), scratch_).size(), 4u);
}

TEST_F(CustomPropertiesTest, ContentTypeOverride) {
    const std::string type = "application/vnd.openxmlformats-officedocument.custom-properties+xml";
    struct Case {
        const char* label;
        std::string overrides;
        bool present;
    };
    // What counts is the content type, compared with exact letter case, and not the part name: an
    // override for /other.xml is taken as present, one for the right part with a capital A in its
    // type is not.
    const std::vector<Case> cases = {
        {"for the part", kCustomOverride, true},
        {"for another part", "<Override PartName=\"/other.xml\" ContentType=\"" + type + "\"/>", true},
        {"other letter case",
         "<Override PartName=\"/docProps/custom.xml\" "
         "ContentType=\"Application/vnd.openxmlformats-officedocument.custom-properties+xml\"/>",
         false},
        {"none", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<ArchiveEntry> entries = wordPackage();
        entries[0].content = contentTypesXml(c.overrides);
        writeArchive(package_, entries);
        zip::LibzipArchive zip(package_);
        ContentTypes contentTypes(zip);
        EXPECT_EQ(contentTypes.hasCustomPropertiesOverride(), c.present);
        contentTypes.addCustomPropertiesOverride("/docProps/custom.xml");
        contentTypes.save();
        zip.commit(true);
        auto elements = children(readArchive(package_).bytes.at("[Content_Types].xml"), scratch_);
        // The package starts with three entries besides the override under test. For the part: 3 +
        // 1 and none added, 4; other letter case: 3 + 1 and one added, 5; none: 3 and one added,
        // 4.
        std::size_t before = 3 + (c.overrides.empty() ? 0 : 1);
        EXPECT_EQ(elements.size(), before + (c.present ? 0 : 1));
        if (!c.present) {
            EXPECT_EQ(elements.back().attributes, (std::map<std::string, std::string>{
                                                      {"ContentType", type}, {"PartName", "/docProps/custom.xml"}}));
        }
    }
}

TEST_F(CustomPropertiesTest, BrokenPackagesRaiseAndLeaveTheMapAlone) {
    struct Case {
        const char* label;
        std::vector<ArchiveEntry> entries;
        bool failsOnLoad;
    };
    std::vector<ArchiveEntry> noRels = wordPackage();
    noRels.erase(noRels.begin() + 1);
    std::vector<ArchiveEntry> noTypes = wordPackage();
    noTypes.erase(noTypes.begin());
    const std::vector<Case> cases = {
        {"empty custom part", wordPackage("placeholder"), true},
        {"malformed custom part", wordPackage("<Properties><property>"), true},
        {"missing relationships", noRels, false},
        {"missing content types", noTypes, false},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.label);
        // The case needs an entry for the custom part, so the package is made with a placeholder
        // text that is emptied here; the part is the last entry.
        if (std::string(c.label) == "empty custom part") c.entries.back().content = "";
        writeArchive(package_, c.entries);
        std::string before = readFile(package_);
        {
            // The archive goes out of scope with this block, before the file is compared. No
            // commit() is called, so the bytes have to be the same.
            zip::LibzipArchive zip(package_);
            CustomProperties properties(zip);
            if (c.failsOnLoad) {
                // Parsing waits for the first lookup: the constructor above stands outside the
                // check and has to succeed on a broken part too.
                EXPECT_ANY_THROW(properties.hasProperty("x"));
            } else {
                // A typed property gives save() something to write. The lookup itself succeeds, as
                // these packages merely lack the custom part.
                properties.getProperty("x")->type = "lpwstr";
                EXPECT_THROW(properties.save(), EntryInZipNotFoundException);
            }
        }
        EXPECT_EQ(readFile(package_), before);
        EXPECT_TRUE(scratch_.leftovers().empty());
    }
}

}  // namespace
}  // namespace kq::filetag

/*
 * Checks how FileTagOOXML keeps a tag as three text properties, for version, last optimized size
 * and settings, in the custom properties part of an Office package. Tests build a small package
 * with the fixtures, write through one accessor, and read back with readTag, which opens another
 * one, or look at the raw parts with readArchive. Each property is judged by itself, so one that
 * is missing or invalid leaves the others readable. The final test feeds in broken packages and
 * expects an exception, an unchanged file and no temporary files.
 */
#include "filetag/FileTagOOXML.h"

#include <gtest/gtest.h>

#include "common/Exception.h"
#include "filetag/CreateFileTag.h"
#include "filetag/PackageFixtures.h"
#include "support/ScratchDir.h"
#include "zip/LibzipArchive.h"

namespace kq::filetag {
namespace {

using namespace kq::test;

// What one package yields; a field stays empty when the accessor reports no valid value for it.
struct Tag {
    std::optional<IFileTag::VersionInfo> version;
    std::optional<IFileTag::LastOptimizedSize> size;
    std::optional<IFileTag::SettingsInfo> settings;
};

// Opens an accessor of its own, so the values come from the file and not from the memory of the
// accessor that wrote them.
Tag readTag(const std::filesystem::path& path) {
    FileTagOOXML tag(path);
    Tag result;
    IFileTag::VersionInfo version;
    if (tag.getVersion(version)) result.version = version;
    IFileTag::LastOptimizedSize size;
    if (tag.getLastOptimizedSize(size)) result.size = size;
    IFileTag::SettingsInfo settings;
    if (tag.getSettings(settings)) result.settings = settings;
    return result;
}

const IFileTag::SettingsInfo kSettings{true, false, true, false, 9, 1024, 768, 150};
// The settings packed as in the OLE tag but without type and length bytes: A holds the flags 1010,
// 9 is the number after them, then 1024, 768 and 150 follow as little-endian 16-bit values.
const std::string kSettingsHex = "A9000400039600";

class FileTagOOXMLTest : public ::testing::Test {
protected:
    ScratchDir scratch_{ScratchDir::Tmpdir::kInside};
    XmlPlatformUse xml_;
    std::filesystem::path package_ = scratch_ / "doc.docx";
};

TEST_F(FileTagOOXMLTest, ReadsTheThreeTextProperties) {
    struct Case {
        const char* label;
        std::string properties;
        bool version, size, settings;
    };
    // The letter before the version tells server (S) from desktop (D), so "7.1.2" without one is
    // invalid. "12x" fails because of the trailing letter, and "A900" has two bytes where the
    // settings need seven. In the third row the version has type i4 and is ignored, while its two
    // neighbours still read.
    const std::vector<Case> cases = {
        {"all three", tagProperties("S7.1.2", "12345", kSettingsHex), true, true, true},
        {"lower-case settings", tagProperties("S7.1.2", "12345", "a9000400039600"), true, true, true},
        {"version of another type",
         propertyXml("TrimoraVersion", "i4", "7") + propertyXml("TrimoraLastOptimized", "lpwstr", "12345", 3) +
             propertyXml("TrimoraSettings", "lpwstr", kSettingsHex, 4),
         false, true, true},
        {"invalid texts", tagProperties("7.1.2", "12x", "A900"), false, false, false},
        {"no tag", propertyXml("Other", "lpwstr", "x"), false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        writeArchive(package_, wordPackage(customXml(c.properties)));
        Tag tag = readTag(package_);
        EXPECT_EQ(tag.version.has_value(), c.version);
        EXPECT_EQ(tag.size.has_value(), c.size);
        EXPECT_EQ(tag.settings.has_value(), c.settings);
        if (c.version) {
            EXPECT_EQ(*tag.version, (IFileTag::VersionInfo{7, 1, 2, true}));
        }
        if (c.size) {
            EXPECT_EQ(tag.size->size, 12345);
        }
        if (c.settings) {
            EXPECT_EQ(*tag.settings, kSettings);
        }
    }
}

TEST_F(FileTagOOXMLTest, EmptyLastOptimizedReadsAsZero) {
    writeArchive(package_, wordPackage(customXml(propertyXml("TrimoraLastOptimized", "lpwstr", ""))));
    Tag tag = readTag(package_);
    ASSERT_TRUE(tag.size);
    // A property that is present but empty counts as a size of 0; only a missing or invalid one
    // gives no size.
    EXPECT_EQ(tag.size->size, 0);
}

TEST_F(FileTagOOXMLTest, PackageWithoutCustomPropertiesHasNoTag) {
    writeArchive(package_, wordPackage());
    Tag tag = readTag(package_);
    EXPECT_FALSE(tag.version || tag.size || tag.settings);
}

TEST_F(FileTagOOXMLTest, WritesAllThreeIntoAnUntaggedPackage) {
    writeArchive(package_, wordPackage());
    // Taken before the write, to show below that the document part comes through the rewrite
    // unchanged.
    auto before = readArchive(package_);
    {
        auto tag = createFileTag(package_);
        tag->setVersion({7, 9, 9, false});
        tag->setLastOptimizedSize({987654321});
        tag->setSettings(kSettings);
        tag->write();
        // The accessor reopens the rewritten file and keeps its records.
        IFileTag::VersionInfo version;
        // Asks the accessor that has just written, not a new one: it must stay usable after its
        // file was replaced.
        EXPECT_TRUE(tag->getVersion(version));
    }
    Tag tag = readTag(package_);
    EXPECT_EQ(tag.version, (IFileTag::VersionInfo{7, 9, 9, false}));
    EXPECT_EQ(tag.size->size, 987654321);
    EXPECT_EQ(tag.settings, kSettings);
    auto after = readArchive(package_);
    EXPECT_EQ(after.bytes.at("word/document.xml"), before.bytes.at("word/document.xml"));
    // A new part needs more than its own entry: without the relationship and the content type,
    // readers would not find or accept docProps/custom.xml.
    EXPECT_NE(after.bytes.at("_rels/.rels").find("Target=\"docProps/custom.xml\""), std::string::npos);
    EXPECT_NE(after.bytes.at("[Content_Types].xml").find("PartName=\"/docProps/custom.xml\""), std::string::npos);
    EXPECT_TRUE(scratch_.leftovers().empty());
}

TEST_F(FileTagOOXMLTest, WritingOneRecordKeepsTheOthers) {
    writeArchive(package_, wordPackage(customXml(tagProperties("D6.0.1", "555", kSettingsHex) +
                                                 propertyXml("Other", "i4", "3", 5))));
    {
        FileTagOOXML tag(package_);
        // Only the version is set. The size 555 and the settings must come from the records
        // already in the package, and the new version replaces D6.0.1.
        tag.setVersion({7, 0, 5, true});
        tag.write();
    }
    Tag tag = readTag(package_);
    EXPECT_EQ(tag.version, (IFileTag::VersionInfo{7, 0, 5, true}));
    EXPECT_EQ(tag.size->size, 555);
    EXPECT_EQ(tag.settings, kSettings);
    // Searches the raw XML, since a property that is not part of the tag does not show through the
    // accessor.
    EXPECT_NE(readArchive(package_).bytes.at("docProps/custom.xml").find("<vt:i4>3</vt:i4>"), std::string::npos);
}

TEST_F(FileTagOOXMLTest, WritingSomeRecordsIntoAnUntaggedPackageWritesNoEmptyProperty) {
    writeArchive(package_, wordPackage());
    {
        FileTagOOXML tag(package_);
        tag.setSettings(kSettings);
        tag.write();
    }
    std::string custom = readArchive(package_).bytes.at("docProps/custom.xml");
    EXPECT_EQ(custom.find("TrimoraVersion"), std::string::npos);
    // An element named "vt:" with nothing after the colon would be the trace of a property written
    // without a value type.
    EXPECT_EQ(custom.find("<vt:>"), std::string::npos);
    Tag tag = readTag(package_);
    EXPECT_FALSE(tag.version);
    EXPECT_EQ(tag.settings, kSettings);
}

TEST_F(FileTagOOXMLTest, WriteBeforeAnyLoadChangesNothing) {
    writeArchive(package_, wordPackage());
    std::string before = readFile(package_);
    FileTagOOXML tag(package_);
    // Nothing was read or set before this call, so there is no record to store and the package
    // must not be rewritten, not even with equal content.
    tag.write();
    EXPECT_EQ(readFile(package_), before);
}

TEST_F(FileTagOOXMLTest, BadPackagesFailWithoutWritingOrLeavingFiles) {
    std::vector<ArchiveEntry> noRels = wordPackage();
    // These edits rely on the order of wordPackage's entries: content types first, relationships
    // second, and the custom part last when one is passed.
    noRels.erase(noRels.begin() + 1);
    std::vector<ArchiveEntry> badTypes = wordPackage();
    badTypes[0].content = "<Types";
    std::vector<ArchiveEntry> emptyCustom = wordPackage("x");
    emptyCustom.back().content = "";
    // The spaces alone reach the limit for an XML entry, so the surrounding tags push the part
    // over it.
    std::string bomb = "<Properties>" + std::string(zip::LibzipArchive::kMaxXmlEntrySize, ' ') + "</Properties>";
    const std::vector<std::pair<const char*, std::vector<ArchiveEntry>>> packages = {
        {"no relationships", noRels},
        {"malformed content types", badTypes},
        {"empty custom part", emptyCustom},
        {"malformed custom part", wordPackage("<Properties><property>")},
        {"custom part too large", wordPackage(bomb)},
    };
    for (const auto& [label, entries] : packages) {
        SCOPED_TRACE(label);
        writeArchive(package_, entries);
        std::string before = readFile(package_);
        {
            FileTagOOXML tag(package_);
            // Setter and write stand together because either may be the one that throws: the
            // setter may already load the package.
            EXPECT_ANY_THROW({
                tag.setVersion({7, 0, 5, false});
                tag.write();
            });
        }
        // Checked after the block, when the accessor is destroyed and has had its chance to clean
        // up.
        EXPECT_EQ(readFile(package_), before);
        EXPECT_TRUE(scratch_.leftovers().empty());
        EXPECT_TRUE(scratch_.strayFiles({"doc.docx"}).empty());
    }
    // Three files that are not usable packages: an empty one, a bare 22-byte end record of a ZIP
    // archive without entries, and the first 200 bytes of the last package written above. The list
    // is built before the loop overwrites that package.
    for (const std::string& bytes :
         {std::string(), std::string("PK\x05\x06", 4) + std::string(18, '\0'), readFile(package_).substr(0, 200)}) {
        writeFile(package_, bytes);
        FileTagOOXML tag(package_);
        IFileTag::VersionInfo version;
        EXPECT_THROW(tag.getVersion(version), ZipFileNotFoundException);
        EXPECT_EQ(readFile(package_), bytes);
    }
}

}  // namespace
}  // namespace kq::filetag

/*
 * Tests named properties at two levels: through the storage API, where values are written to a
 * file, committed and read back, and directly in the codec, where stored bytes are compared. The
 * fixture's writeValues and read each open the file anew and close it again, so a value that comes
 * back has been through the disk. The parsed streams are then used to check what the API does not
 * show, such as the section order and the bytes of untouched properties.
 */
#include <gtest/gtest.h>

#include "CfbTestSupport.h"
#include "cfb/detail/PropertySetCodec.h"

namespace kq::cfbtest {
namespace {

constexpr uint32_t kWriteExclusive = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kReadExclusive = cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE;
// An octal escape ends after three digits. Written as a hex escape it would swallow the D that
// follows.
const char kDocSummary[] = "\005DocumentSummaryInformation";

class PropertySetTest : public ScratchDirTest {
protected:
    fs::path copyOf(const char* name) {
        fs::path file = dir_ / name;
        fs::copy_file(fs::path(KQ_TEST_DATA_DIR) / "ole" / name, file);
        // copy_file carries the permissions over, and a read-only source would leave a copy that
        // cannot be opened for writing.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        return file;
    }

    // Opens the user-defined set and checks the result against expected, where 0 is S_OK. The set
    // may be null when the open fails, so a caller that goes on must test it. The set is used
    // after the local sets object is gone.
    static std::unique_ptr<cfb::PropertyStorage> openUserSet(cfb::Storage& root, uint32_t mode, int32_t expected = 0) {
        std::unique_ptr<cfb::PropertySetStorage> sets;
        EXPECT_EQ(root.propertySetStorage(sets), hr::S_OK);
        std::unique_ptr<cfb::PropertyStorage> set;
        EXPECT_EQ(sets->open(cfb::FMTID_UserDefinedProperties(), mode, set), expected);
        return set;
    }

    // Writes the named values into the user-defined set (creating it if needed) and commits.
    static void writeValues(const fs::path& file, const std::vector<std::pair<std::string, cfb::PropValue>>& values) {
        std::unique_ptr<cfb::Storage> root;
        ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, root), hr::S_OK);
        std::unique_ptr<cfb::PropertySetStorage> sets;
        ASSERT_EQ(root->propertySetStorage(sets), hr::S_OK);
        std::unique_ptr<cfb::PropertyStorage> set;
        // Tries to open first, because a document may already have a set whose other properties
        // must be kept; only a missing set is created.
        int32_t result = sets->open(cfb::FMTID_UserDefinedProperties(), kWriteExclusive, set);
        if (result == hr::STG_E_FILENOTFOUND) {
            result = sets->create(cfb::FMTID_UserDefinedProperties(), nullptr, cfb::PROPSETFLAG_DEFAULT,
                                  kWriteExclusive, set);
        }
        ASSERT_EQ(result, hr::S_OK);
        for (const auto& [name, value] : values)
            ASSERT_EQ(set->writeMultiple(name, value, cfb::PID_FIRST_USABLE), hr::S_OK);
        // The set is committed before the root, so that its bytes are in the storage when the root
        // commit writes the file.
        ASSERT_EQ(set->commit(cfb::STGC_DEFAULT), hr::S_OK);
        ASSERT_EQ(root->commit(cfb::STGC_CONSOLIDATE), hr::S_OK);
    }

    static cfb::PropValue read(const fs::path& file, const std::string& name, int32_t expected = hr::S_OK) {
        std::unique_ptr<cfb::Storage> root;
        EXPECT_EQ(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root), hr::S_OK);
        cfb::PropValue value;
        // A default value is returned when the file does not open; the failure has been recorded
        // above.
        if (!root) return value;
        auto set = openUserSet(*root, kReadExclusive);
        if (set) {
            EXPECT_EQ(set->readMultiple(name, value), expected) << name;
        }
        return value;
    }
};

TEST_F(PropertySetTest, CreatingTheSetAddsTheStreamWithTwoSections) {
    fs::path file = dir_ / "new.cfb";
    {
        std::unique_ptr<cfb::Storage> root;
        ASSERT_EQ(cfb::createStorage(file, kWriteExclusive, root), hr::S_OK);
        writeStream(*root, "WordDocument", pattern(600, 1));
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
        // Asking for write access does not create a missing set; that takes an explicit create.
        // The block then closes the root, because writeValues needs the file to itself.
        openUserSet(*root, kWriteExclusive, hr::STG_E_FILENOTFOUND);
    }
    writeValues(file,
                {{"KQTAG", cfb::PropValue::blob({1, 2, 0x70, 0x50})}, {"KQTAG2", cfb::PropValue::lpwstr("01027050")}});

    auto streams = streamsOf(file);
    ASSERT_EQ(streams.count(kDocSummary), 1u);
    // Creating the user-defined set must also produce the document summary section, and in this
    // order: summary first, user section second.
    auto stream = cfb::detail::parseStream(streams[kDocSummary]);
    ASSERT_EQ(stream.fmtids.size(), 2u);
    EXPECT_EQ(stream.fmtids[0], cfb::FMTID_DocSummaryInformation());
    EXPECT_EQ(stream.fmtids[1], cfb::FMTID_UserDefinedProperties());

    cfb::PropValue blob = read(file, "kqtag");  // names compare without regard to case
    EXPECT_EQ(blob.type, cfb::VT_BLOB);
    EXPECT_EQ(blob.bytes, (Bytes{1, 2, 0x70, 0x50}));
    cfb::PropValue text = read(file, "KQTAG2");
    EXPECT_EQ(text.type, cfb::VT_LPWSTR);
    EXPECT_EQ(text.text, "01027050");
    // A name that is not in the set is reported as S_FALSE, which is a success code, so hr::failed
    // would not notice it.
    read(file, "KQTAG3", hr::S_FALSE);
    // Adding the properties rewrites the file, and the unrelated stream must come through
    // unchanged.
    EXPECT_EQ(streams["WordDocument"], pattern(600, 1));

    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root), hr::S_OK);
    auto set = openUserSet(*root, kReadExclusive);
    cfb::PropStat stat;
    ASSERT_EQ(set->stat(stat), hr::S_OK);
    EXPECT_EQ(stat.codePage, cfb::kCodePageUnicode);
    EXPECT_EQ(stat.flags & cfb::PROPSETFLAG_ANSI, 0u);
    cfb::PropValue byId;
    // The unsigned argument selects the lookup by id. KQTAG was written first, so it has id 2 and
    // KQTAG2 comes after it.
    EXPECT_EQ(set->readMultiple(2u, byId), hr::S_OK) << "the first new name gets the first usable id";
    EXPECT_EQ(byId.type, cfb::VT_BLOB);
}

// Adds one property and replaces another in a set made by other software, then compares the parsed
// streams from before and after. Whatever was not written must keep its bytes, not merely its
// meaning.
TEST_F(PropertySetTest, WritingOnePropertyKeepsTheRestOfAnAnsiSet) {
    // Written by an office suite: code page 65001 stored as the signed -535.
    fs::path file = copyOf("lo-custom-props.doc");
    Bytes before = streamsOf(file)[kDocSummary];
    auto original = cfb::detail::parseStream(before);
    ASSERT_EQ(original.sections.size(), 2u);
    auto originalSection = cfb::detail::parseSection(original.sections[1]);
    // The stored 16-bit number has to be read as unsigned: 65536 - 535 = 65001.
    EXPECT_EQ(originalSection.codePage, cfb::kCodePageUtf8);

    writeValues(
        file, {{"KQTAG2", cfb::PropValue::lpstr("0102abcd")}, {"Department", cfb::PropValue::lpstr("R\xC3\xA9seau")}});

    auto after = cfb::detail::parseStream(streamsOf(file)[kDocSummary]);
    EXPECT_EQ(after.header, original.header);
    EXPECT_EQ(after.sections[0], original.sections[0]) << "the document summary section is untouched";
    auto section = cfb::detail::parseSection(after.sections[1]);
    EXPECT_EQ(section.codePage, cfb::kCodePageUtf8);
    // Every property but the rewritten one and the dictionary keeps its bytes.
    uint32_t departmentId = 0;
    for (const auto& entry : originalSection.dictionary) {
        if (entry.name == "Department") departmentId = entry.id;
    }
    // Properties are matched by id, so the test does not depend on their order in the section.
    for (const auto& property : originalSection.properties) {
        if (property.id == cfb::PID_DICTIONARY || property.id == departmentId) continue;
        auto kept = std::find_if(section.properties.begin(), section.properties.end(),
                                 [&](const auto& p) { return p.id == property.id; });
        ASSERT_NE(kept, section.properties.end()) << property.id;
        EXPECT_EQ(kept->raw, property.raw) << property.id;
    }
    // Only KQTAG2 is a new name. Department was there already and keeps its entry, so the
    // dictionary grows by one.
    EXPECT_EQ(section.dictionary.size(), originalSection.dictionary.size() + 1);
    EXPECT_EQ(read(file, "KQTAG2").text, "0102abcd");
    EXPECT_EQ(read(file, "KQTAG2").type, cfb::VT_LPSTR);
    EXPECT_EQ(read(file, "Department").text, "R\xC3\xA9seau");
    EXPECT_EQ(read(file, "ProjectCode").text, "PX-42");
    EXPECT_EQ(read(file, "Reviewed").type, cfb::VT_BOOL);
}

// With the terminator, "A" takes 4 bytes and needs no padding, while "AB" takes 6 and needs 2. The
// longest name is split before its last letter because e is a hex digit and would be read as part
// of the escape.
TEST_F(PropertySetTest, DictionaryNamesRoundTripInUnicodeAndCodePageSets) {
    // Names of every length modulo 4 exercise the padding of Unicode dictionary entries.
    std::vector<std::pair<std::string, cfb::PropValue>> values = {
        {"A", cfb::PropValue::lpwstr("one")},
        {"AB", cfb::PropValue::lpwstr("two")},
        {"ABC", cfb::PropValue::lpwstr("three")},
        {"ABCD", cfb::PropValue::lpwstr("four")},
        {"Gr\xC3\xB6\xC3\x9F"
         "e",
         cfb::PropValue::lpwstr("\xE2\x82\xAC 5")},
        {"Number", cfb::PropValue::raw(cfb::VT_I4, {0x2A, 0, 0, 0})},
    };
    for (const char* source : {"", "TestSectionDictionary.doc"}) {
        SCOPED_TRACE(source);
        fs::path file;
        // A file name selects a copied document that already has a dictionary in a code page;
        // otherwise a new file is made, whose set will be Unicode.
        if (*source) {
            file = copyOf(source);
        } else {
            file = dir_ / "fresh.cfb";
            std::unique_ptr<cfb::Storage> root;
            // No commit is needed, since creating a storage already leaves a file that can be
            // opened. The root closes at the end of this branch, before writeValues opens the
            // file.
            ASSERT_EQ(cfb::createStorage(file, kWriteExclusive, root), hr::S_OK);
        }
        writeValues(file, values);
        for (const auto& [name, value] : values) {
            cfb::PropValue back = read(file, name);
            EXPECT_EQ(back.type, value.type) << name;
            EXPECT_EQ(back.text, value.text) << name;
            EXPECT_EQ(back.bytes, value.bytes) << name;
        }
    }
    // The code-page set's own names survive next to the new ones.
    EXPECT_EQ(read(dir_ / "TestSectionDictionary.doc", "Telephone number").text, "432");
}

// This document has the summary stream but no user section, so the two sets must be told apart
// within one stream.
TEST_F(PropertySetTest, SetsWithoutTheUserSectionReportItAbsent) {
    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(fs::path(KQ_TEST_DATA_DIR) / "ole" / "SimpleMacro.doc",
                               cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root),
              hr::S_OK);
    openUserSet(*root, kReadExclusive, hr::STG_E_FILENOTFOUND);
    std::unique_ptr<cfb::PropertySetStorage> sets;
    ASSERT_EQ(root->propertySetStorage(sets), hr::S_OK);
    std::unique_ptr<cfb::PropertyStorage> set;
    EXPECT_EQ(sets->open(cfb::FMTID_DocSummaryInformation(), kReadExclusive, set), hr::S_OK);
    // On a read-only root the refused write access is reported, not the missing section.
    EXPECT_EQ(sets->open(cfb::FMTID_UserDefinedProperties(), kWriteExclusive, set), hr::STG_E_ACCESSDENIED);
}

TEST(PropertyCodecTest, ValuesDecodeAndUnknownTypesKeepTheirBytes) {
    // raw starts with a 4-byte type, and strings and blobs follow it with a 4-byte length. Decoded
    // text is UTF-8, so the code page 1252 byte 0xE9 becomes C3 A9. Type 0x101E is not
    // interpreted: everything after the type word is kept as bytes.
    struct Case {
        Bytes raw;
        uint16_t codePage;
        uint16_t type;
        std::string text;
        Bytes bytes;
    } cases[] = {
        {{30, 0, 0, 0, 4, 0, 0, 0, 'a', 'b', 'c', 0}, 1252, cfb::VT_LPSTR, "abc", {}},
        {{30, 0, 0, 0, 3, 0, 0, 0, 0xE9, 'x', 0, 0}, 1252, cfb::VT_LPSTR, "\xC3\xA9x", {}},
        // A code-page string in a Unicode set is UTF-16, its length in bytes.
        {{30, 0, 0, 0, 6, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}, 1200, cfb::VT_LPSTR, "hi", {}},
        {{31, 0, 0, 0, 3, 0, 0, 0, 'h', 0, 'i', 0, 0, 0, 0, 0}, 1252, cfb::VT_LPWSTR, "hi", {}},
        {{65, 0, 0, 0, 3, 0, 0, 0, 9, 8, 7, 0}, 1252, cfb::VT_BLOB, "", {9, 8, 7}},
        {{3, 0, 0, 0, 0x2A, 0, 0, 0}, 1252, cfb::VT_I4, "", {0x2A, 0, 0, 0}},
        {{0x1E, 0x10, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0},
         1252,
         0x101E,
         "",
         {1, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        cfb::PropValue value = cfb::detail::decodeValue(c.raw, c.codePage);
        EXPECT_EQ(value.type, c.type);
        EXPECT_EQ(value.text, c.text);
        EXPECT_EQ(value.bytes, c.bytes);
        // The code-page string in a Unicode set is checked for decoding only. For the others,
        // encoding must also restore the padding, such as the zero after the 3-byte blob.
        if (c.type != cfb::VT_LPSTR || c.codePage != 1200) {
            Bytes encoded = cfb::detail::encodeValue(value, c.codePage);
            EXPECT_EQ(encoded, c.raw) << "encoding gives back the stored form";
        }
    }
}

}  // namespace
}  // namespace kq::cfbtest

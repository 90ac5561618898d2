/*
 * Checks how FileTagOLE keeps a tag in the user-defined properties KQTAG (binary) and KQTAG2 (the
 * same records as hexadecimal text) of an OLE compound file. A typical test builds a document with
 * makeDocument or copies a sample, changes it through a tag object in an inner block, and, once
 * that object is gone, looks at the stored properties with readProperty and userSetCodePage, which
 * do not go through the tag class. Later tests provoke locks, a damaged header and a failing
 * rename; they check the reported error and, for refused writes, that the file's bytes have not
 * changed.
 */
#include "filetag/FileTagOLE.h"

#include <cerrno>
#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/ReplacementFile.h"
#include "filetag/CreateFileTag.h"
#include "filetag/FileTagOOXML.h"
#include "filetag/OleFixtures.h"
#include "filetag/UserPropertySet.h"

namespace kq::oletest {
namespace {

// Version D7.0.5: 01 02 70 50. Size 300: 00 08 2C 01 00... Settings as in the report examples.
const Bytes kVersionBlob = {1, 2, 0x70, 0x50};
// A record is a type byte, a length byte and that many data bytes. Here 01 is the version type, 02
// the length, and 70 50 hold 7, 0, 5 and a last half-byte of 0 for a desktop version.
const std::string kVersionHex = "01027050";
// 81 91 splits into 8, 1, 9 and a last half-byte of 1, which reads as a server version.
const std::string kServerHex = "01028191";  // S8.1.9
// Packs into seven bytes: the four flags form the upper half of the first byte (1010 = a), the 8
// its lower half, and 1024, 768 and 150 follow as little-endian 16-bit numbers, so a8 0004 0003
// 9600.
const filetag::IFileTag::SettingsInfo kSettings{true, false, true, false, 8, 1024, 768, 150};

// Turns the out-parameter call into one comparable value, where nullopt stands for "no readable
// version". An exception from loading the file passes through to the test.
std::optional<filetag::IFileTag::VersionInfo> versionOf(filetag::IFileTag& tag) {
    filetag::IFileTag::VersionInfo version;
    if (!tag.getVersion(version)) return std::nullopt;
    return version;
}

class FileTagOLETest : public OleTempDir {
protected:
    fs::path doc_ = dir_ / "doc.doc";
    void SetUp() override {
        // The base SetUp has to come first: the path is then built again from whatever dir_ holds
        // by that time.
        OleTempDir::SetUp();
        doc_ = dir_ / "doc.doc";
    }
};

TEST_F(FileTagOLETest, ReadsTheTagFromWhicheverPropertyHoldsIt) {
    const filetag::IFileTag::VersionInfo desktop{7, 0, 5, false};
    const filetag::IFileTag::VersionInfo server{8, 1, 9, true};
    struct Case {
        const char* label;
        Properties properties;
        bool ansi;
        std::optional<filetag::IFileTag::VersionInfo> expected;
    };
    // In these rows KQTAG decides whenever it is present, even with an unusable type beside valid
    // text in KQTAG2. The lower-case "kqtag2" shows that names match regardless of case. In
    // "0102ABCD" the digits A, B and C give 10, 11 and 12, and the D reads as server just as a 1
    // does.
    const Case cases[] = {
        {"blob wins over text",
         {{"KQTAG", cfb::PropValue::blob(kVersionBlob)}, {"KQTAG2", cfb::PropValue::lpwstr(kServerHex)}},
         false,
         desktop},
        {"Unicode text alone", {{"KQTAG2", cfb::PropValue::lpwstr(kServerHex)}}, false, server},
        {"code-page text alone, as another program writes it",
         {{"kqtag2", cfb::PropValue::lpstr("01028191")}},
         true,
         server},
        {"blob property holding text", {{"KQTAG", cfb::PropValue::lpstr(kVersionHex)}}, true, desktop},
        {"upper-case text",
         {{"KQTAG2", cfb::PropValue::lpwstr("0102ABCD")}},
         false,
         filetag::IFileTag::VersionInfo{10, 11, 12, true}},
        {"a blob of another type hides valid text",
         {{"KQTAG", cfb::PropValue::raw(cfb::VT_I4, {1, 0, 0, 0})}, {"KQTAG2", cfb::PropValue::lpwstr(kVersionHex)}},
         false,
         std::nullopt},
        {"odd-length text", {{"KQTAG2", cfb::PropValue::lpwstr("0102705")}}, false, std::nullopt},
        {"text that is not hexadecimal", {{"KQTAG2", cfb::PropValue::lpwstr("01027g50")}}, false, std::nullopt},
        {"other properties only", {{"Department", cfb::PropValue::lpwstr("R&D")}}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each row replaces the document at the same path. The accessor is local to the loop body,
        // so none from an earlier row is still around.
        makeDocument(doc_, &c.properties, c.ansi);
        filetag::FileTagOLE tag(doc_);
        EXPECT_EQ(versionOf(tag), c.expected);
    }
    // A null list leaves out the whole user-defined set, unlike the last row, where the set exists
    // but holds no tag.
    makeDocument(doc_, nullptr);
    filetag::FileTagOLE untagged(doc_);
    EXPECT_EQ(versionOf(untagged), std::nullopt) << "no user-defined set";
}

TEST_F(FileTagOLETest, WriteCreatesTheSetAndStoresBlobAndText) {
    makeDocument(doc_, nullptr);
    {
        filetag::FileTagOLE tag(doc_);
        tag.setVersion({7, 0, 5, false});
        tag.write();
    }
    cfb::PropValue blob;
    cfb::PropValue text;
    ASSERT_TRUE(readProperty(doc_, "KQTAG", blob));
    ASSERT_TRUE(readProperty(doc_, "KQTAG2", text));
    EXPECT_EQ(userSetCodePage(doc_), cfb::kCodePageWindows1252) << "a new set is in the ANSI code page";
    EXPECT_EQ(blob.type, cfb::VT_BLOB);
    EXPECT_EQ(blob.bytes, kVersionBlob);
    EXPECT_EQ(text.type, cfb::VT_LPSTR);
    EXPECT_EQ(text.text, kVersionHex);
    cfb::PropValue other;
    EXPECT_TRUE(readProperty(doc_, "KQTAG", other)) << "the document reads again after the write";
}

TEST_F(FileTagOLETest, WriteIntoAnAnsiSetStoresCodePageText) {
    fs::path file = copyOfSample("lo-custom-props.doc");
    {
        filetag::FileTagOLE tag(file);
        EXPECT_FALSE(versionOf(tag));
        tag.setVersion({7, 0, 5, false});
        tag.setLastOptimizedSize({300});
        tag.setSettings(kSettings);
        tag.write();
    }
    cfb::PropValue text;
    ASSERT_TRUE(readProperty(file, "KQTAG2", text));
    // The set is in UTF-8, not UTF-16, so it counts as a code-page set: the text is stored as
    // VT_LPSTR and the set is not converted to Windows-1252 as a new one would be.
    EXPECT_EQ(userSetCodePage(file), cfb::kCodePageUtf8) << "the set keeps its code page";
    EXPECT_EQ(text.type, cfb::VT_LPSTR);
    // Records stand in order of their type, not of the setter calls: type 0 with 8 bytes for the
    // size (300 = 0x012C, so 2c 01 comes first), type 1 for the version, type 2 with 7 bytes for
    // the settings.
    EXPECT_EQ(text.text,
              "00082c0100000000000001027050"
              "0207a8000400039600");
    // The set is shared with properties of other programs, so a write must carry over those it
    // does not own.
    cfb::PropValue department;
    ASSERT_TRUE(readProperty(file, "Department", department));
    EXPECT_EQ(department.text, "Engineering");

    filetag::FileTagOLE again(file);
    filetag::IFileTag::SettingsInfo settings;
    ASSERT_TRUE(again.getSettings(settings));
    EXPECT_EQ(settings, kSettings);
    filetag::IFileTag::LastOptimizedSize size;
    ASSERT_TRUE(again.getLastOptimizedSize(size));
    EXPECT_EQ(size.size, 300);
}

TEST_F(FileTagOLETest, AUnicodeSetStaysUnicode) {
    Properties properties = {{"Department", cfb::PropValue::lpwstr("R&D")}};
    makeDocument(doc_, &properties, false);
    {
        filetag::FileTagOLE tag(doc_);
        tag.setVersion({7, 0, 5, false});
        tag.write();
    }
    cfb::PropValue text;
    ASSERT_TRUE(readProperty(doc_, "KQTAG2", text));
    EXPECT_EQ(userSetCodePage(doc_), cfb::kCodePageUnicode);
    // The string type follows the set that is already there: the same version text is VT_LPSTR in
    // a code-page set and VT_LPWSTR here.
    EXPECT_EQ(text.type, cfb::VT_LPWSTR);
    EXPECT_EQ(text.text, kVersionHex);
}

// Office suites write a new set in the ANSI code page; only what that page cannot hold needs
// Unicode strings.
TEST_F(FileTagOLETest, ANewSetIsAnsiWhenEveryNameAndTextFits) {
    // The accented row fits because Windows-1252 has both the accented e and the euro sign. The
    // Cyrillic name and the Japanese text do not fit, and a single such name or value turns the
    // whole set to Unicode.
    struct Case {
        const char* label;
        std::vector<filetag::UserPropertySet::Property> properties;
        uint16_t codePage;
    } cases[] = {
        {"the tag",
         {{"KQTAG", cfb::PropValue::blob(kVersionBlob)}, {"KQTAG2", cfb::PropValue::lpstr(kVersionHex)}},
         cfb::kCodePageWindows1252},
        {"accented Latin",
         {{"D\xC3\xA9partement", cfb::PropValue::lpwstr("R\xC3\xA9seau \xE2\x82\xAC")}},
         cfb::kCodePageWindows1252},
        {"a name beyond the page",
         {{"\xD0\x9E\xD1\x82\xD0\xB4\xD0\xB5\xD0\xBB", cfb::PropValue::lpstr("1")}},
         cfb::kCodePageUnicode},
        {"a text beyond the page",
         {{"KQTAG", cfb::PropValue::blob(kVersionBlob)}, {"Note", cfb::PropValue::lpstr("\xE6\x97\xA5\xE6\x9C\xAC")}},
         cfb::kCodePageUnicode},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        makeDocument(doc_, nullptr);
        {
            // Goes to UserPropertySet directly, since a tag's text consists of hexadecimal digits
            // and could not bring about the Unicode case.
            std::unique_ptr<cfb::Storage> opened;
            ASSERT_EQ(cfb::openStorage(doc_, kWriteExclusive, opened), hr::S_OK);
            std::shared_ptr<cfb::Storage> storage = std::move(opened);
            filetag::UserPropertySet set(storage);
            set.writeProperties(c.properties);
            // The set is committed before the storage that contains it, so that the storage's own
            // commit includes the new properties. The block then releases both before the file is
            // opened again.
            set.commit();
            ASSERT_EQ(storage->commit(cfb::STGC_CONSOLIDATE), hr::S_OK);
        }
        EXPECT_EQ(userSetCodePage(doc_), c.codePage);
        for (const auto& property : c.properties) {
            cfb::PropValue stored;
            ASSERT_TRUE(readProperty(doc_, property.name, stored)) << property.name;
            // Only the content is compared, not the type: the accented row passes a wide string
            // into a code-page set, and the last row a narrow string into a Unicode one.
            EXPECT_EQ(stored.text, property.value.text);
            EXPECT_EQ(stored.bytes, property.value.bytes);
        }
    }
}

TEST_F(FileTagOLETest, UnknownRecordsSurviveARewrite) {
    // A version record, then a record of type 9 that this system does not interpret.
    Bytes blob = {1, 2, 0x70, 0x50, 9, 3, 0xAA, 0xBB, 0xCC};
    Properties properties = {{"KQTAG", cfb::PropValue::blob(blob)}};
    makeDocument(doc_, &properties);
    {
        filetag::FileTagOLE tag(doc_);
        tag.setVersion({8, 1, 2, true});
        tag.write();
    }
    cfb::PropValue stored;
    ASSERT_TRUE(readProperty(doc_, "KQTAG", stored));
    // Only the version's data changes: 8, 1, 2 with the server mark becomes 81 21. The record of
    // type 9 keeps its place, its length byte 3 and its three data bytes.
    EXPECT_EQ(stored.bytes, (Bytes{1, 2, 0x81, 0x21, 9, 3, 0xAA, 0xBB, 0xCC}));
}

TEST_F(FileTagOLETest, AnEmptyTagWritesNothing) {
    makeDocument(doc_, nullptr);
    Bytes before = slurp(doc_);
    filetag::FileTagOLE tag(doc_);
    // No record was set, so there is nothing to store and the file has to stay identical byte for
    // byte.
    tag.write();
    EXPECT_EQ(slurp(doc_), before);
    // The same holds without a file: an empty tag must not fail over a document it has no reason
    // to change.
    filetag::FileTagOLE missing(dir_ / "missing.doc");
    EXPECT_NO_THROW(missing.write());
}

TEST_F(FileTagOLETest, ReadingNeedsOnlySharedReadAccess) {
    Properties properties = {{"KQTAG", cfb::PropValue::blob(kVersionBlob)}};
    makeDocument(doc_, &properties);
    // With the write bits removed, a load that asked for write access would be refused for an
    // ordinary user.
    fs::permissions(doc_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // Another reader holds the document: a read shares it, a write must wait.
    std::unique_ptr<cfb::Storage> reader;
    ASSERT_EQ(cfb::openStorage(doc_, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, reader), hr::S_OK);
    filetag::FileTagOLE tag(doc_);
    EXPECT_EQ(versionOf(tag), (filetag::IFileTag::VersionInfo{7, 0, 5, false}));
    EXPECT_NE(std::dynamic_pointer_cast<filetag::FileTagOLE>(filetag::createFileTag(doc_)), nullptr)
        << "read-only documents are recognised";

    // Write permission is given back so that the refusal below comes from the reader's share mode
    // and not from the file's permissions.
    fs::permissions(doc_, fs::perms::owner_read | fs::perms::owner_write);
    Bytes before = slurp(doc_);
    tag.setVersion({7, 1, 0, false});
    try {
        tag.write();
        FAIL() << "the write went through a reader's lock";
    } catch (const IOException& e) {
        ASSERT_NE(e.detail(), nullptr);
        EXPECT_EQ(e.detail()->code(), hr::STG_E_SHAREVIOLATION);
        // 80030020 is STG_E_SHAREVIOLATION in hexadecimal. The text after the dash names the step
        // that failed, which callers see in the message.
        EXPECT_EQ(e.detail()->text(), "HRESULT(80030020) - opening storage");
    }
    EXPECT_EQ(slurp(doc_), before);
}

TEST_F(FileTagOLETest, AWriterLockMakesTheReadFail) {
    Properties properties = {{"KQTAG", cfb::PropValue::blob(kVersionBlob)}};
    makeDocument(doc_, &properties);
    std::unique_ptr<cfb::Storage> writer;
    ASSERT_EQ(cfb::openStorage(doc_, kWriteExclusive, writer), hr::S_OK);
    filetag::FileTagOLE tag(doc_);
    filetag::IFileTag::VersionInfo version;
    // The writer holds the file exclusively, so even a shared read is turned away, and this shows
    // as an exception rather than as "no version".
    EXPECT_THROW(tag.getVersion(version), IOException);
    writer.reset();
    // The same tag object is used again on purpose: it must not remember the failed load as an
    // empty tag.
    EXPECT_TRUE(tag.getVersion(version)) << "a failed load is tried again";
}

TEST_F(FileTagOLETest, OpenFailuresNameTheStep) {
    fs::path damaged = dir_ / "damaged.doc";
    makeDocument(damaged, nullptr);
    Bytes bytes = slurp(damaged);
    // Offset 30 of the header holds the sector size as a power of two: 9 stands for 512 bytes,
    // while 7 would mean 128.
    bytes[30] = 7;  // an impossible sector size
    // The stream is a temporary, closed at the end of this statement, so the changed bytes are in
    // the file before a case opens it.
    std::ofstream(damaged, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    struct Case {
        fs::path path;
        std::string text;
        ReadFailure failure;
        bool compoundFile;  // the OLE accessor is chosen, and says why it cannot read the file
    } cases[] = {
        {dir_ / "missing.doc", "I/O exception: HRESULT(80030002) - opening storage", ReadFailure::kVanished, false},
        {damaged, "I/O exception: HRESULT(80030109) - opening storage", ReadFailure::kDamaged, true},
    };
    for (const Case& c : cases) {
        filetag::FileTagOLE tag(c.path);
        filetag::IFileTag::VersionInfo version;
        try {
            tag.getVersion(version);
            ADD_FAILURE() << c.path;
        } catch (const IOException& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
            EXPECT_EQ(e.failure(), c.failure) << c.path;
        }
        // The damaged file still begins with the compound file signature, as only byte 30 was
        // changed, so it gets the OLE accessor. A path without a file falls to the OOXML accessor.
        std::shared_ptr<filetag::IFileTag> chosen = filetag::createFileTag(c.path);
        EXPECT_EQ(std::dynamic_pointer_cast<filetag::FileTagOLE>(chosen) != nullptr, c.compoundFile) << c.path;
        EXPECT_EQ(std::dynamic_pointer_cast<filetag::FileTagOOXML>(chosen) != nullptr, !c.compoundFile) << c.path;
    }
}

// Fails the rename of the rewrite with a full disk.
class FailingRename final : public FileSystemOps {
public:
    // Sets errno before returning -1, as the system call does, because the error reported further
    // up is derived from errno.
    int rename(int, const std::string&, const std::string&) override {
        errno = ENOSPC;
        return -1;
    }
};

TEST_F(FileTagOLETest, AFailedCommitIsReportedAndLeavesTheFile) {
    makeDocument(doc_, nullptr);
    Bytes before = slurp(doc_);
    FailingRename ops;
    // ops is declared before the tag and so outlives it, which the pointer passed here needs.
    filetag::FileTagOLE tag(doc_, &ops);
    tag.setVersion({7, 0, 5, false});
    try {
        tag.write();
        FAIL() << "a write that never reached the disk passed";
    } catch (const IOException& e) {
        ASSERT_NE(e.detail(), nullptr);
        // ENOSPC becomes 80070070, the HRESULT form of the Windows disk-full error 112 (0x70).
        EXPECT_EQ(e.detail()->code(), hr::fromErrno(ENOSPC));
        EXPECT_EQ(e.detail()->text(), "HRESULT(80070070) - No space left on device - committing storage");
    }
    EXPECT_EQ(slurp(doc_), before);
    // The document was the only file in the test's folder, so a second entry would be a temporary
    // file that the failed write left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
}

}  // namespace
}  // namespace kq::oletest

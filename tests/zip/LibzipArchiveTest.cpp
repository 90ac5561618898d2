/*
 * Exercises LibzipArchive on real zip files, from open through staged edits to commit, and checks
 * the result by reading the package back from disk with separate helpers. Edits (replace, add,
 * rename, delete) are held back until commit, so the tests look at two states: what the open
 * object reports and what the file on disk holds. Refused opens, failed commits and objects
 * destroyed without a commit must leave the file's bytes as they were. The scratch directory is
 * also searched for files left behind, both in its temporary folder and beside the package.
 */
#include "zip/LibzipArchive.h"

#include <gtest/gtest.h>

#include <cctype>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"
#include "support/NamedFallback.h"
#include "support/ScratchDir.h"
#include "support/TestArchive.h"

namespace kq::zip {
namespace {

using test::ArchiveEntry;
using test::readArchive;
using test::readFile;
using test::writeArchive;
using test::writeFile;

// A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day in the low bits.
// Year 0, month 1, day 1 gives 32 + 1 = 33, which is 1 January 1980. Month and day count from 1,
// so a plain zero would not be a valid date.
constexpr uint16_t k1980Date = (0 << 9) | (1 << 5) | 1;

// Gives each test a fresh five-entry package, so a test may rewrite or replace it freely. One of
// the five is the directory entry "word/", which is counted as an entry but not listed as a name.
class LibzipArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        package_ = scratch_ / "doc.docx";
        writeArchive(package_, {{"[Content_Types].xml", "<Types/>"},
                                {"_rels/.rels", "<Relationships/>"},
                                {"word/", ""},
                                {"word/document.xml", std::string(5000, 'w')},
                                {"docProps/custom.xml", "<Properties>old</Properties>", true}});
    }

    // Each call uses a new TempFile, so the returned bytes can only come from this extraction and
    // not from an earlier one. The content is read before the file goes out of scope.
    std::string extract(LibzipArchive& zip, const std::string& name) {
        TempFile out;
        zip.extractEntry(name, out);
        return readFile(out.path());
    }

    // Temporary files go to the "tmp" folder inside this directory, which lets leftovers() report
    // them apart from the package and its neighbours.
    test::ScratchDir scratch_{test::ScratchDir::Tmpdir::kInside};
    std::filesystem::path package_;
};

TEST_F(LibzipArchiveTest, ReadsEntriesWithoutChangingTheFile) {
    std::string before = readFile(package_);
    // The modification time is compared as well as the bytes, because a rewrite with identical
    // content would pass the byte comparison alone.
    struct stat statBefore {};
    ::stat(package_.c_str(), &statBefore);
    {
        // The inner block destroys the archive before the final checks, so anything its destructor
        // did to the file would show too.
        LibzipArchive zip(package_);
        zip.open();
        EXPECT_EQ(zip.entryCount(), 5);
        // The old element proves that listEntries replaces the vector's content instead of
        // appending to it.
        std::vector<std::string> names{"stale"};
        zip.listEntries(names);
        // Four names against a count of five: "word/" is left out, and the rest keep the order of
        // the archive.
        EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                                   "docProps/custom.xml"}));
        EXPECT_TRUE(zip.hasEntry("word/document.xml"));
        // Entry names are matched with case, unlike the extension test in isXmlLike.
        EXPECT_FALSE(zip.hasEntry("word/Document.xml"));
        EXPECT_EQ(extract(zip, "word/document.xml"), std::string(5000, 'w'));
        // The second extraction comes from the staged copy and must give the same bytes.
        EXPECT_EQ(extract(zip, "word/document.xml"), std::string(5000, 'w'));
        EXPECT_EQ(extract(zip, "docProps/custom.xml"), "<Properties>old</Properties>");
        EXPECT_FALSE(zip.isEncrypted());
        EXPECT_FALSE(zip.isPasswordProtected());
        // The staged copies have no names: nothing shows in the temporary folder.
        EXPECT_TRUE(scratch_.leftovers().empty());
    }
    struct stat statAfter {};
    ::stat(package_.c_str(), &statAfter);
    EXPECT_EQ(readFile(package_), before);
    EXPECT_EQ(statAfter.st_mtim.tv_sec, statBefore.st_mtim.tv_sec);
    EXPECT_EQ(statAfter.st_mtim.tv_nsec, statBefore.st_mtim.tv_nsec);
    EXPECT_TRUE(scratch_.leftovers().empty());
    EXPECT_TRUE(scratch_.strayFiles({"doc.docx"}).empty());
}

TEST_F(LibzipArchiveTest, MissingEntryIsReported) {
    LibzipArchive zip(package_);
    zip.open();
    TempFile out;
    EXPECT_THROW(zip.extractEntry("word/missing.xml", out), EntryInZipNotFoundException);
    EXPECT_THROW(zip.renameEntry("word/missing.xml", "x.xml"), EntryInZipNotFoundException);
    // Deleting a name that exists nowhere is not an error.
    EXPECT_NO_THROW(zip.deleteEntry("word/missing.xml"));
}

TEST_F(LibzipArchiveTest, ReplacedEntryIsSeenAtOnceAndCommittedWithTheFixedTime) {
    // A mode set explicitly here lets the check after the commit show that the rewritten file
    // keeps the permissions of the old one.
    std::filesystem::permissions(package_, std::filesystem::perms(0640));
    std::string documentBefore = readArchive(package_).bytes.at("word/document.xml");
    auto source = scratch_ / "new-custom.xml";
    writeFile(source, "<Properties>new</Properties>");
    {
        LibzipArchive zip(package_);
        zip.open();
        zip.replaceEntry(source, "docProps/custom.xml");
        // The staged entry is a copy: later changes to the caller's file do not reach it.
        writeFile(source, "changed afterwards");
        EXPECT_EQ(extract(zip, "docProps/custom.xml"), "<Properties>new</Properties>");
        zip.commit(true);
        // After a commit the next open reads the file again.
        zip.open();
        EXPECT_EQ(zip.entryCount(), 5);
    }
    auto content = readArchive(package_);
    EXPECT_EQ(content.bytes.at("docProps/custom.xml"), "<Properties>new</Properties>");
    EXPECT_EQ(content.order.back(), "docProps/custom.xml");
    // The pair is time, then date: midnight on the fixed date above.
    EXPECT_EQ(content.dosTimes.at("docProps/custom.xml"), (std::pair<uint16_t, uint16_t>{0, k1980Date}));
    EXPECT_EQ(content.bytes.at("word/document.xml"), documentBefore);
    // The untouched entry keeps its own stamp. 0x6000 >> 11 is 12, so 12:00:00; 0x5821 >> 9 is 44,
    // with month 1 and day 1, so 1 January 2024.
    EXPECT_EQ(content.dosTimes.at("word/document.xml"), (std::pair<uint16_t, uint16_t>{0x6000, 0x5821}));
    EXPECT_EQ(std::filesystem::status(package_).permissions(), std::filesystem::perms(0640));
    EXPECT_TRUE(scratch_.leftovers().empty());
    EXPECT_TRUE(scratch_.strayFiles({"doc.docx", "new-custom.xml"}).empty());
}

TEST_F(LibzipArchiveTest, AddedEntryIsStagedUntilCommit) {
    auto source = scratch_ / "part.xml";
    writeFile(source, "<added/>");
    LibzipArchive zip(package_);
    zip.open();
    zip.addEntry(source, "docProps/added.xml");
    EXPECT_TRUE(zip.hasEntry("docProps/added.xml"));
    // hasEntry sees staged entries, but the count and the list still describe the saved archive,
    // so the count stays at 5 until the commit.
    EXPECT_EQ(zip.entryCount(), 5);
    std::vector<std::string> names;
    zip.listEntries(names);
    EXPECT_EQ(std::count(names.begin(), names.end(), "docProps/added.xml"), 0);

    // Adding a name the archive already holds leaves the saved entry alone.
    zip.addEntry(source, "word/document.xml");
    zip.commit(false);
    auto content = readArchive(package_);
    EXPECT_EQ(content.bytes.at("docProps/added.xml"), "<added/>");
    EXPECT_EQ(content.bytes.at("word/document.xml"), std::string(5000, 'w'));
    // The five original entries, directory included, plus the one added. The second addEntry used
    // an existing name and so contributes nothing.
    EXPECT_EQ(content.order.size(), 6u);
}

TEST_F(LibzipArchiveTest, RenamesArchiveAndStagedEntries) {
    auto source = scratch_ / "part.xml";
    writeFile(source, "<staged/>");
    LibzipArchive zip(package_);
    zip.open();
    zip.renameEntry("word/document.xml", "word/renamed.xml");
    zip.addEntry(source, "a.xml");
    // This entry exists only in the staging area, so the rename has to act there; the rename above
    // acts on an entry saved in the archive.
    zip.renameEntry("a.xml", "b.xml");
    EXPECT_FALSE(zip.hasEntry("a.xml"));
    zip.commit(true);
    auto content = readArchive(package_);
    EXPECT_EQ(content.bytes.count("word/document.xml"), 0u);
    EXPECT_EQ(content.bytes.at("word/renamed.xml"), std::string(5000, 'w'));
    EXPECT_EQ(content.bytes.at("b.xml"), "<staged/>");
}

TEST_F(LibzipArchiveTest, DeletedEntryLeavesTheArchive) {
    LibzipArchive zip(package_);
    zip.open();
    // Extracting first leaves a staged copy behind. The delete must drop that copy as well as the
    // saved entry, or hasEntry would still find the name.
    EXPECT_EQ(extract(zip, "docProps/custom.xml"), "<Properties>old</Properties>");
    zip.deleteEntry("docProps/custom.xml");
    EXPECT_FALSE(zip.hasEntry("docProps/custom.xml"));
    zip.commit(true);
    EXPECT_EQ(readArchive(package_).bytes.count("docProps/custom.xml"), 0u);
}

TEST_F(LibzipArchiveTest, DestroyingWithoutCommitChangesNothing) {
    std::string before = readFile(package_);
    auto source = scratch_ / "part.xml";
    writeFile(source, "<x/>");
    {
        LibzipArchive zip(package_);
        zip.open();
        zip.replaceEntry(source, "docProps/custom.xml");
        zip.renameEntry("word/document.xml", "word/other.xml");
    }
    EXPECT_EQ(readFile(package_), before);
    EXPECT_TRUE(scratch_.leftovers().empty());
    EXPECT_TRUE(scratch_.strayFiles({"doc.docx", "part.xml"}).empty());
}

TEST_F(LibzipArchiveTest, CommitThroughSymbolicLinkRewritesTheTargetAndKeepsTheOwner) {
    auto link = scratch_ / "link.docx";
    std::filesystem::create_symlink(package_, link);
    // Root must succeed in changing the owner. For other users a failure is accepted, and the
    // ownership checks at the end are skipped.
    ASSERT_EQ(::chown(package_.c_str(), 4321, 4321) == 0 || geteuid() != 0, true);
    auto source = scratch_ / "part.xml";
    writeFile(source, "<via-link/>");
    {
        LibzipArchive zip(link);
        zip.open();
        zip.replaceEntry(source, "docProps/custom.xml");
        zip.commit(true);
    }
    // Replacing the path that was passed in, instead of its target, would turn the link into a
    // regular file and leave the package with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readArchive(package_).bytes.at("docProps/custom.xml"), "<via-link/>");
    if (geteuid() == 0) {
        struct stat after {};
        ::stat(package_.c_str(), &after);
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 4321u);
    }
}

TEST_F(LibzipArchiveTest, FailedCommitLeavesTheFileAsItWas) {
    writeArchive(package_, {{"[Content_Types].xml", "<Types/>"}, {"big.bin", std::string(200000, 'b'), true}});
    std::string before = readFile(package_);
    auto source = scratch_ / "part.xml";
    writeFile(source, "<new/>");
    LibzipArchive zip(package_);
    zip.open();
    zip.replaceEntry(source, "[Content_Types].xml");

    // The new archive cannot be written in full: the write beside the original fails.
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the size limit. Ignored, the write
    // fails with an error instead, which commit can turn into an exception.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(zip.commit(true), ZipWriteException);
    // Restored before the remaining checks, since the limit applies to the whole process and would
    // also make the second commit fail. EXPECT_THROW does not leave the test on failure, so this
    // line is reached either way.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(readFile(package_), before);
    EXPECT_TRUE(scratch_.strayFiles({"doc.docx", "part.xml"}).empty());
    // The archive still counts as open, and a later commit succeeds.
    EXPECT_TRUE(zip.hasEntry("big.bin"));
    // The replacement is not staged again: it has to survive the failed attempt.
    zip.commit(true);
    EXPECT_EQ(readArchive(package_).bytes.at("[Content_Types].xml"), "<new/>");
}

// Only named staged copies, where the file system has no others, can vanish.
TEST_F(LibzipArchiveTest, VanishedStagedFileFailsTheWrite) {
    test::WithoutUnnamedFiles named;
    // Declared before the archive, so it is still in force when the archive is destroyed.
    ScopedFileSystemOps scope(named);
    std::string before = readFile(package_);
    auto source = scratch_ / "part.xml";
    writeFile(source, "<new/>");
    LibzipArchive zip(package_);
    zip.open();
    zip.addEntry(source, "docProps/app.xml");
    for (const std::string& name : scratch_.leftovers()) std::filesystem::remove(scratch_.path() / "tmp" / name);
    EXPECT_THROW(zip.commit(true), ZipWriteException);
    EXPECT_EQ(readFile(package_), before);
    EXPECT_TRUE(scratch_.strayFiles({"doc.docx", "part.xml"}).empty());
}

// One entry name, and whether extracting it with no content must be refused.
struct EmptyEntryCase {
    const char* name;
    bool refused;
};

class EmptyEntryTest : public LibzipArchiveTest, public ::testing::WithParamInterface<EmptyEntryCase> {};

TEST_P(EmptyEntryTest, EmptyXmlLikeEntriesAreRefused) {
    writeArchive(package_, {{GetParam().name, ""}});
    LibzipArchive zip(package_);
    zip.open();
    TempFile out;
    // The marker separates two outcomes: a refusal must leave the output file alone, while an
    // accepted empty entry must overwrite it with nothing.
    writeFile(out.path(), "untouched");
    if (GetParam().refused) {
        EXPECT_THROW(zip.extractEntry(GetParam().name, out), ZeroSizeXMLException);
        EXPECT_EQ(readFile(out.path()), "untouched");
        // Nothing was staged, so the archive is asked again.
        EXPECT_THROW(zip.extractEntry(GetParam().name, out), ZeroSizeXMLException);
    } else {
        zip.extractEntry(GetParam().name, out);
        EXPECT_EQ(readFile(out.path()), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Names, EmptyEntryTest,
                         ::testing::Values(EmptyEntryCase{"word/_rels/document.xml.rels", true},
                                           EmptyEntryCase{"word/media/image1.png", false},
                                           EmptyEntryCase{"A.XML", true}, EmptyEntryCase{"drawing.vml", true},
                                           EmptyEntryCase{"notes.xmlx", false}),
                         [](const auto& info) {
                             std::string label;
                             for (char c : std::string(info.param.name)) {
                                 // GoogleTest allows only letters, digits and underscores in
                                 // parameter names, so "A.XML" becomes "A_XML". The cast matters
                                 // because isalnum is undefined for negative char values.
                                 label += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             }
                             return label;
                         });

// The extension decides, whatever its case. A bare "xml" has no dot, and in "a.xml.bak" the last
// extension is a different one.
TEST(LibzipArchiveNames, XmlLikeNames) {
    EXPECT_TRUE(LibzipArchive::isXmlLike("_rels/.rels"));
    EXPECT_TRUE(LibzipArchive::isXmlLike("a.Rels"));
    EXPECT_FALSE(LibzipArchive::isXmlLike("xml"));
    EXPECT_FALSE(LibzipArchive::isXmlLike("a.xml.bak"));
}

TEST_F(LibzipArchiveTest, FilesThatAreNotPackagesAreRefusedAtOpen) {
    // Each pair is a file name, also used as the trace label, and the bytes to write. The end
    // record has an explicit length because its 18 zero bytes, 22 bytes in total with the
    // signature, would end a C string early.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"short", "PK\x03"},
        {"text", "hello, world"},
        // An archive made only of its end record.
        {"end-record-only", std::string("PK\x05\x06", 4) + std::string(18, '\0')},
        // A local header but no central directory.
        {"truncated", readFile(package_).substr(0, 100)},
    };
    for (const auto& [label, bytes] : cases) {
        SCOPED_TRACE(label);
        auto path = scratch_ / label;
        writeFile(path, bytes);
        LibzipArchive zip(path);
        // Caught by hand instead of with EXPECT_THROW, because the detail text must carry the
        // path. ADD_FAILURE does not throw, so the remaining cases still run.
        try {
            zip.open();
            ADD_FAILURE() << "opened";
        } catch (const ZipFileNotFoundException& e) {
            EXPECT_EQ(e.detail()->text(), path.string());
        }
        // After a failed open the query answers false instead of throwing.
        EXPECT_FALSE(zip.hasEntry("[Content_Types].xml"));
        EXPECT_EQ(readFile(path), bytes);
    }
    LibzipArchive missing(scratch_ / "missing.docx");
    // A path that does not exist gets a different exception from one that exists but is not a
    // usable package.
    EXPECT_THROW(missing.open(), FileNotFoundException);
    // Nothing but a regular file is opened: a FIFO without a writer would block the open.
    auto fifo = scratch_ / "fifo.docx";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    LibzipArchive special(fifo);
    EXPECT_THROW(special.open(), ZipFileNotFoundException);
    LibzipArchive directory(scratch_.path());
    EXPECT_THROW(directory.open(), ZipFileNotFoundException);
}

TEST_F(LibzipArchiveTest, EntryInflatingBeyondTheLimitIsRefused) {
    // One byte over the limit tests the exact boundary. Zeros compress very well, so the size has
    // to be judged by the inflated data.
    std::string huge(LibzipArchive::kMaxXmlEntrySize + 1, '\0');
    writeArchive(package_, {{"docProps/custom.xml", huge}, {"media/blob.bin", huge}});
    huge.clear();
    LibzipArchive zip(package_);
    zip.open();
    TempFile out;
    EXPECT_THROW(zip.extractEntry("docProps/custom.xml", out), ZipExtractException);
    // The refused extraction leaves no partial output behind.
    EXPECT_EQ(std::filesystem::file_size(out.path()), 0u);
    // Parts that are not XML have a higher bound.
    zip.extractEntry("media/blob.bin", out);
    EXPECT_EQ(std::filesystem::file_size(out.path()), LibzipArchive::kMaxXmlEntrySize + 1);
}

TEST_F(LibzipArchiveTest, EncryptedEntryIsReportedAndNotExtracted) {
    // Removed first because ZIP_CREATE opens an existing archive, and the fixture's entries would
    // then remain in it.
    std::filesystem::remove(package_);
    int error = 0;
    zip_t* archive = zip_open(package_.c_str(), ZIP_CREATE, &error);
    ASSERT_NE(archive, nullptr);
    static const char kSecret[] = "<secret/>";
    // libzip does not copy this buffer and reads it only in zip_close, so the data must live until
    // then. The final 0 tells it not to free the array, and the - 1 drops the terminating null.
    zip_source_t* source = zip_source_buffer(archive, kSecret, sizeof kSecret - 1, 0);
    zip_int64_t index = zip_file_add(archive, "docProps/custom.xml", source, 0);
    // Fails when libzip lacks AES support. Discarding then releases the archive without writing
    // it, and the test is skipped.
    if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "password") != 0) {
        zip_discard(archive);
        GTEST_SKIP() << "libzip built without encryption";
    }
    ASSERT_EQ(zip_close(archive), 0);

    LibzipArchive zip(package_);
    zip.open();
    EXPECT_TRUE(zip.isEncrypted());
    EXPECT_TRUE(zip.isPasswordProtected());
    TempFile out;
    EXPECT_THROW(zip.extractEntry("docProps/custom.xml", out), ZipExtractException);
}

}  // namespace
}  // namespace kq::zip

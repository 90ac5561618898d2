// Reading and writing tags in PDF files, through the library's C++ side.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "PdfFixture.h"
#include "kqpdf/KQPDFTag.h"
#include "kqpdf/TagInterface.h"
#include "support/RunProgram.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace kq::testing;

constexpr PDFSettingsInfo kSettings = {5, 150, true, false, true};

struct ReadResult {
    bool ok = false;
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
};

ReadResult readTag(const fs::path& path) {
    ReadResult r;
    r.ok = pdftag::readTag(path, r.settings, r.size, r.version);
    return r;
}

bool writeTag(const fs::path& path, bool server = false) {
    int passes = 0;
    return pdftag::writeTag(path, kSettings, server, passes);
}

ProgramResult qpdfCheck(const fs::path& path) { return runProgram("/usr/bin/qpdf", {"--check", path.string()}); }

class TagFileTest : public ::testing::Test {
protected:
    ScratchDir dir_;

    fs::path fixture(const PdfFixture& f, const std::string& name = "doc.pdf") {
        fs::path path = dir_ / name;
        writePdf(path, f);
        return path;
    }
    fs::path copyOf(const std::string& dataFile) {
        fs::path path = dir_ / fs::path(dataFile).filename();
        fs::copy_file(testData(dataFile), path);
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        return path;
    }
    // A failed write leaves the bytes as they were and nothing beside them.
    void expectUntouched(const fs::path& path, const std::string& before) {
        EXPECT_TRUE(readFile(path) == before) << path << " changed";
        EXPECT_EQ(dir_.entries(), std::vector<std::string>{path.filename().string()});
    }
};

struct FormCase {
    const char* name;
    PdfFixture fixture;
};

class TagFileFormTest : public TagFileTest, public ::testing::WithParamInterface<FormCase> {};

// Each form of document is tagged, stays a sound PDF of the same form, and reads back.
TEST_P(TagFileFormTest, WriteKeepsTheFormAndReadsBack) {
    fs::path path = fixture(GetParam().fixture);
    std::string version = pdfVersionOf(path);
    bool encrypted = isEncrypted(path);
    bool linearized = isLinearized(path);
    ASSERT_FALSE(readTag(path).ok);

    ASSERT_TRUE(writeTag(path, true));

    ProgramResult check = qpdfCheck(path);
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    EXPECT_EQ(pdfVersionOf(path), version);
    EXPECT_EQ(isEncrypted(path), encrypted);
    EXPECT_EQ(isLinearized(path), linearized);
    ReadResult r = readTag(path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.version.major, 7);
    EXPECT_EQ(r.version.minor, 9);
    EXPECT_EQ(r.version.build, 9);
    EXPECT_TRUE(r.version.server);
    EXPECT_EQ(r.settings.level, 5);
    EXPECT_EQ(r.settings.amount, 150);
    EXPECT_TRUE(r.settings.allowJPEG);
    EXPECT_FALSE(r.settings.allowResizing);
    EXPECT_TRUE(r.settings.deletePieceInfo);
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"doc.pdf"});
}

PdfFixture with(std::string version, bool linearize, bool objectStreams, Encryption encryption,
                std::optional<std::string> metadata) {
    PdfFixture f;
    f.version = std::move(version);
    f.linearize = linearize;
    f.objectStreams = objectStreams;
    f.encryption = encryption;
    f.metadata = std::move(metadata);
    f.info = {{"Title", "Fixture"}, {"Producer", "qpdf"}};
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, TagFileFormTest,
    ::testing::Values(FormCase{"Pdf14NoXmp", with("1.4", false, false, Encryption::kNone, std::nullopt)},
                      FormCase{"Pdf14CrLfXmp", with("1.4", false, false, Encryption::kNone, crlfPacket())},
                      FormCase{"Pdf17ObjectStreams", with("1.7", false, true, Encryption::kNone, crlfPacket())},
                      FormCase{"Linearized", with("1.6", true, false, Encryption::kNone, std::nullopt)},
                      FormCase{"LinearizedObjectStreams", with("1.5", true, true, Encryption::kNone, crlfPacket())},
                      FormCase{"Rc4", with("1.4", false, false, Encryption::kRc4_128, std::nullopt)},
                      FormCase{"Aes256", with("1.7", false, false, Encryption::kAes256, crlfPacket())},
                      FormCase{"Aes256Linearized", with("1.7", true, false, Encryption::kAes256, std::nullopt)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TagFileTest, IndependentReadersSeeTheTag) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ASSERT_TRUE(writeTag(path));
    std::string packet = metadataOf(path);
    EXPECT_EQ(countOf(packet, "<pdfaSchema:namespaceURI>http://ns.trimora.com/pdf/tagging/</pdfaSchema:namespaceURI>"),
              1u);
    ProgramResult exif = runProgram("/usr/bin/exiftool", {"-XMP:all", path.string()});
    EXPECT_NE(exif.out.find("Kqvl Tag                        : D7.9.9-659600-"), std::string::npos) << exif.out;
    EXPECT_NE(exif.out.find("Schemas Namespace URI           : http://ns.trimora.com/pdf/tagging/"), std::string::npos);
    ProgramResult poppler = runProgram("/usr/bin/pdfinfo", {"-meta", path.string()});
    EXPECT_NE(poppler.out.find("<kqvlPDF:kqvlTag>D7.9.9-659600-"), std::string::npos) << poppler.out;
}

TEST_F(TagFileTest, SizeIsRecordedInOnePassWhenSavingKeepsItElseInTwo) {
    PdfFixture f = with("1.4", false, false, Encryption::kNone, std::nullopt);
    fs::path looped = fixture(f, "looped.pdf");
    fs::path single = fixture(f, "single.pdf");
    int64_t original = pdftag::currentSize(single);
    // One pass by hand gives the size that the loop's second pass must record.
    KQPDFTag firstPass;
    firstPass.settings = kSettings;
    firstPass.version = {7, 9, 9, false};
    firstPass.lastOptimizedSize = original;
    ASSERT_TRUE(firstPass.write(single));
    int64_t afterFirstPass = pdftag::currentSize(single);
    ASSERT_NE(afterFirstPass, original);

    int passes = 0;
    ASSERT_TRUE(pdftag::writeTag(looped, kSettings, false, passes));
    EXPECT_EQ(passes, 2);
    EXPECT_EQ(readTag(looped).size, afterFirstPass);

    // The tag now holds a size of as many digits as the file's own, so saving keeps the size.
    int64_t before = pdftag::currentSize(looped);
    ASSERT_TRUE(pdftag::writeTag(looped, kSettings, false, passes));
    EXPECT_EQ(passes, 1);
    EXPECT_EQ(readTag(looped).size, before);
    EXPECT_EQ(pdftag::currentSize(looped), before);
}

// Both passes write beside the file; only the last result replaces it, so a pass that fails
// or a process that dies leaves the old file.
TEST_F(TagFileTest, PreparedWriteReplacesNothingUntilCommitted) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    std::string before = readFile(path);
    {
        KQPDFTag tag;
        tag.version = {7, 9, 9, false};
        std::unique_ptr<PendingSave> pending = tag.prepareWrite(path, path);
        ASSERT_TRUE(pending);
        // The new version has no name before the commit.
        EXPECT_EQ(dir_.entries().size(), 1u);
        EXPECT_EQ(pending->size(), static_cast<int64_t>(fs::file_size(pending->path())));
        EXPECT_TRUE(readFile(path) == before);
    }
    expectUntouched(path, before);
}

TEST_F(TagFileTest, InfoEntryWinsOverXmpAndIsBlankedByAWrite) {
    PdfFixture f = with("1.4", false, false, Encryption::kNone, crlfPacket("D7.9.9-000000-42"));
    f.info.push_back({"kqvlTag", "S1.2.3-000000-7"});
    fs::path path = fixture(f);
    ReadResult before = readTag(path);
    ASSERT_TRUE(before.ok);
    EXPECT_TRUE(before.version.server);
    EXPECT_EQ(before.size, 7);

    ASSERT_TRUE(writeTag(path));
    EXPECT_EQ(infoEntryOf(path, "kqvlTag"), std::string());
    ReadResult after = readTag(path);
    ASSERT_TRUE(after.ok);
    EXPECT_FALSE(after.version.server);
    EXPECT_EQ(after.version.major, 7);
}

TEST_F(TagFileTest, InfoEntryIsReadAsAPdfTextString) {
    struct Case {
        const char* name;
        std::string raw;
    };
    // As UTF-16BE with its mark the raw bytes start FE FF 00: read raw they would hide the
    // XMP value behind two bytes of garbage.
    std::string utf16 = "\xFE\xFF";
    for (char c : std::string("S1.2.3-000000-7")) utf16 += std::string{'\0', c};
    std::string zeroEnded("S1.2.3-000000-7\0-9-9", 21);
    for (const Case& c : {Case{"ascii", "S1.2.3-000000-7"}, Case{"utf16", utf16}, Case{"zero", zeroEnded}}) {
        PdfFixture f = with("1.4", false, false, Encryption::kNone, crlfPacket("D7.9.9-000000-42"));
        f.info.push_back({"kqvlTag", c.raw});
        fs::path path = fixture(f, std::string(c.name) + ".pdf");
        ReadResult r = readTag(path);
        ASSERT_TRUE(r.ok) << c.name;
        EXPECT_TRUE(r.version.server) << c.name;
        EXPECT_EQ(r.size, 7) << c.name;
    }
}

TEST_F(TagFileTest, RewriteChangesTheValueWithoutASecondSchemaDescription) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, crlfPacket()));
    ASSERT_TRUE(writeTag(path, false));
    ASSERT_TRUE(writeTag(path, true));
    std::string packet = metadataOf(path);
    EXPECT_EQ(countOf(packet, "Trimora tag schema"), 1u) << packet;
    EXPECT_EQ(countOf(packet, "<pdfaExtension:schemas>"), 1u);
    EXPECT_TRUE(readTag(path).version.server);
}

TEST_F(TagFileTest, PacketWithoutItsAnchorsFailsAndLeavesTheFileUntouched) {
    std::string otherContainer = crlfPacket();
    otherContainer.insert(otherContainer.find(" </rdf:RDF>"),
                          "  <rdf:Description rdf:about=\"\" "
                          "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\">\r\n"
                          "<pdfaExtension:schemas><rdf:Bag/></pdfaExtension:schemas></rdf:Description>\r\n");
    for (const std::string& packet : {lfOnly(crlfPacket()), otherContainer, std::string("")}) {
        fs::path path = fixture(with("1.4", false, false, Encryption::kNone, packet));
        std::string before = readFile(path);
        EXPECT_FALSE(writeTag(path)) << packet;
        expectUntouched(path, before);
        fs::remove(path);
    }
}

TEST_F(TagFileTest, LfOnlyPacketWithTheTagAlreadySetIsRewritten) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, lfOnly(crlfPacket("D1.0.0-000000-1"))));
    ASSERT_TRUE(writeTag(path, true));
    EXPECT_TRUE(readTag(path).version.server);
}

TEST_F(TagFileTest, DocumentsThatDenyOrNeedAPasswordAreNeitherReadNorWritten) {
    for (Encryption e :
         {Encryption::kAes256UserPassword, Encryption::kAes256NoCopying, Encryption::kRc4NoAccessibility}) {
        PdfFixture f = with("1.6", false, false, e, crlfPacket("D7.9.9-000000-1"));
        fs::path path = fixture(f);
        std::string before = readFile(path);
        EXPECT_FALSE(readTag(path).ok) << static_cast<int>(e);
        EXPECT_FALSE(writeTag(path)) << static_cast<int>(e);
        expectUntouched(path, before);
        fs::remove(path);
    }
}

// Files that are damaged, hostile or not PDFs at all: never a crash, a hang or a stray file.
TEST_F(TagFileTest, BadInputFailsCleanly) {
    std::string hugeMetadata = crlfPacket();
    hugeMetadata.insert(hugeMetadata.find("   <dc:format>"), std::string(17u << 20, ' '));
    struct Case {
        const char* name;
        std::string bytes;
        bool repairable;  // qpdf may rebuild it, and then it may be tagged
    };
    std::vector<Case> cases = {
        {"empty.pdf", "", false},
        {"text.pdf", "this is not a PDF\n", false},
        {"truncated.pdf", readFile(testData("misc/truncated.pdf")), false},
        {"no-startxref.pdf", readFile(testData("pdf/no-startxref.pdf")), false},
        {"objstm-self.pdf", readFile(testData("pdf/objstm-self-reference.pdf")), true},
    };
    {
        ScratchDir made;
        writePdf(made / "huge.pdf", with("1.4", false, false, Encryption::kNone, hugeMetadata));
        cases.push_back({"huge-metadata.pdf", readFile(made / "huge.pdf"), false});
    }
    for (const Case& c : cases) {
        fs::path path = dir_ / c.name;
        writeFile(path, c.bytes);
        EXPECT_FALSE(readTag(path).ok) << c.name;
        EXPECT_EQ(readFile(path), c.bytes) << c.name;
        if (c.repairable && writeTag(path)) {
            EXPECT_EQ(qpdfCheck(path).exitCode, 0) << c.name;
            EXPECT_TRUE(readTag(path).ok) << c.name;
            EXPECT_EQ(dir_.entries(), std::vector<std::string>{c.name});
        } else {
            EXPECT_FALSE(writeTag(path)) << c.name;
            expectUntouched(path, c.bytes);
        }
        fs::remove(path);
    }
}

TEST_F(TagFileTest, WriteDoesNotPutACopyWithCarriedOverDamageInPlace) {
    PdfFixture f = with("1.4", false, false, Encryption::kNone, std::nullopt);
    f.contentsNotAStream = true;
    fs::path path = fixture(f);
    std::string before = readFile(path);
    EXPECT_FALSE(writeTag(path));
    expectUntouched(path, before);
}

TEST_F(TagFileTest, DamagedFilesQpdfCanRepairAreReadUnchangedAndWrittenSound) {
    for (const char* name : {"pdf/bad-xref.pdf", "pdf/append-xref-loop.pdf"}) {
        fs::path path = copyOf(name);
        std::string before = readFile(path);
        EXPECT_FALSE(readTag(path).ok) << name;
        EXPECT_EQ(readFile(path), before) << name;
        ASSERT_TRUE(writeTag(path)) << name;
        EXPECT_EQ(qpdfCheck(path).exitCode, 0) << name;
        EXPECT_TRUE(readTag(path).ok) << name;
        fs::remove(path);
    }
}

TEST_F(TagFileTest, LinearizedRealFileStaysLinearized) {
    fs::path path = copyOf("pdf/qpdf-linearized.pdf");
    ASSERT_TRUE(isLinearized(path));
    ASSERT_TRUE(writeTag(path));
    EXPECT_TRUE(isLinearized(path));
    ProgramResult check = runProgram("/usr/bin/qpdf", {"--check-linearization", path.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
}

TEST_F(TagFileTest, WriteKeepsPermissionsAndRefusesFilesItMayNotWrite) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(writeTag(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
    ::chmod(path.c_str(), 0440);
    std::string before = readFile(path);
    EXPECT_FALSE(writeTag(path, true));
    expectUntouched(path, before);
}

TEST_F(TagFileTest, OverlappingCallsFromSeveralThreadsAllSucceed) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ASSERT_TRUE(writeTag(path));
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (!readTag(path).ok) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kq

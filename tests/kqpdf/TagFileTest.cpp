// Reading and writing tags in PDF files, through the library's C++ side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/InputFile.h"
#include "common/ReplacementFile.h"
#include "kqpdf/KQPDFTag.h"
#include "kqpdf/TagInterface.h"
#include "support/AsUser.h"
#include "support/FailingStep.h"
#include "support/PdfFixture.h"
#include "support/RunProgram.h"
#include "support/WithoutProc.h"

namespace kq::pdf {
namespace {

namespace fs = std::filesystem;
using namespace kq::test;

// The form test expects these back after a write: level 5, amount 150, JPEG allowed, resizing not
// allowed, piece info deleted. One flag differs from the other two, so a reader that confused it
// with either of them would be caught.
constexpr PDFSettingsInfo kSettings = {5, 150, true, false, true};

// The fields after `ok` are worth looking at only when it is true.
struct ReadResult {
    bool ok = false;
    PDFSettingsInfo settings{};
    int64_t size = 0;
    PDFVersionInfo version{};
};

ReadResult readTag(const fs::path& path) {
    ReadResult r;
    r.ok = tag::readTag(path, r.settings, r.size, r.version);
    return r;
}

// `server` is the one thing a test can vary here, and it reads back as version.server. That is how
// tests that write twice tell the second tag from the first. The number of passes is dropped; the
// size test calls the library directly to see it.
bool writeTag(const fs::path& path, bool server = false) {
    int passes = 0;
    return tag::writeTag(path, kSettings, server, passes);
}

// Why a write was refused; kNone when it was not.
TagWriteFailure refusalOf(const fs::path& path) {
    int passes = 0;
    TagWriteFailure failure;
    // A write that goes through returns a failure with kNone, so a caller that expects some cause
    // fails on its own comparison and needs no separate check that the write was refused.
    if (tag::writeTag(path, kSettings, false, passes, &failure)) return TagWriteFailure{};
    EXPECT_NE(failure.cause, TagWriteFailure::Cause::kNone) << path << ": refused without a cause";
    return failure;
}

// The whole element is matched, not the bare address, because the address also stands in the
// namespace declaration of the tag itself. Counting this string gives the number of schema
// descriptions for the tag namespace.
constexpr const char* kOurDescription =
    "<pdfaSchema:namespaceURI>http://ns.trimora.com/pdf/tagging/</pdfaSchema:namespaceURI>";

// qpdf's exit code is 0 only when it has neither errors nor warnings, so expecting 0 also rules
// out files it merely complains about.
ProgramResult qpdfCheck(const fs::path& path) { return runProgram("/usr/bin/qpdf", {"--check", path.string()}); }

class TagFileTest : public ::testing::Test {
protected:
    // Each test gets its own folder, which lets the tests compare its complete listing.
    ScratchDir dir_;

    fs::path fixture(const PdfFixture& f, const std::string& name = "doc.pdf") {
        fs::path path = dir_ / name;
        writePdf(path, f);
        return path;
    }
    fs::path copyOf(const std::string& dataFile) {
        fs::path path = dir_ / fs::path(dataFile).filename();
        fs::copy_file(testData(dataFile), path);
        // The copy takes over the sample's permissions, and a sample may be read-only in the
        // source tree. A write refuses a file its owner may not write, so without this the test
        // would meet that refusal instead of the one it is after.
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        return path;
    }
    // A failed write leaves the bytes as they were and nothing beside them.
    void expectUntouched(const fs::path& path, const std::string& before) {
        // Compared inside EXPECT_TRUE so that a failure does not print two whole binary files.
        EXPECT_TRUE(readFile(path) == before) << path << " changed";
        // The listing must be this one file and nothing else. A loop that makes a file under a new
        // name for each case therefore has to remove it before the next, which is why such loops
        // end with fs::remove.
        EXPECT_EQ(dir_.entries(), std::vector<std::string>{path.filename().string()});
    }
};

struct FormCase {
    const char* name;
    PdfFixture fixture;
};

// Joins the scratch folder and helpers of TagFileTest with a parameter, so each form runs as a
// test of its own in its own folder.
class TagFileFormTest : public TagFileTest, public ::testing::WithParamInterface<FormCase> {};

// Each form of document is tagged, stays a sound PDF of the same form, and reads back.
TEST_P(TagFileFormTest, WriteKeepsTheFormAndReadsBack) {
    fs::path path = fixture(GetParam().fixture);
    // The three properties are taken before the write, since the file is replaced in place and
    // could not be asked afterwards.
    std::string version = pdfVersionOf(path);
    bool encrypted = isEncrypted(path);
    bool linearized = isLinearized(path);
    // The document must start untagged, or the read at the end could succeed on a tag that was
    // there all along.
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
    // The listing shows that no working file stays behind after a successful write either.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{"doc.pdf"});
}

// A nullopt for `metadata` makes a document without an XMP packet, which is not the same case as
// an empty string. The Info entries are always filled in, so a write always meets a document that
// has some; tests that need a tag entry there append it to the result.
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

// The last argument turns each case's name into the test's name. GoogleTest accepts only letters,
// digits and underscores there, so these names have no hyphens, unlike the labels in the loops
// further down.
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
    // exiftool and pdfinfo share no code with the library's own reader, so a packet that only our
    // reader understands fails here.
    ProgramResult exif = runProgram("/usr/bin/exiftool", {"-XMP:all", path.string()});
    // The match depends on the padding exiftool puts after its labels, and stops at the last
    // hyphen because the file size follows, which changes with the fixture.
    EXPECT_NE(exif.out.find("Kqvl Tag                        : D7.9.9-659600-"), std::string::npos) << exif.out;
    EXPECT_NE(exif.out.find("Schemas Namespace URI           : http://ns.trimora.com/pdf/tagging/"), std::string::npos);
    ProgramResult poppler = runProgram("/usr/bin/pdfinfo", {"-meta", path.string()});
    // With -meta, pdfinfo prints the packet as it is stored, so this also pins the prefix the tag
    // is written with.
    EXPECT_NE(poppler.out.find("<kqvlPDF:kqvlTag>D7.9.9-659600-"), std::string::npos) << poppler.out;
}

// A document is read through the file it was given, or the descriptor its name names, and
// never by opening a name again: the name here holds an untagged document by then, and in the
// last case /proc, through which such a name would reopen, is not there at all.
TEST_F(TagFileTest, ReadsThroughTheDescriptorItIsGiven) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ASSERT_TRUE(writeTag(path));
    // Opened before the rename below, so this descriptor keeps holding the tagged file after its
    // name has gone to another one.
    auto file = std::make_shared<const InputFile>(path);
    fixture(with("1.4", false, false, Encryption::kNone, std::nullopt), "untagged.pdf");
    fs::rename(dir_ / "untagged.pdf", path);
    // Shows that the swap took effect. From here on, a read that opens the name again finds no
    // tag, so each success below must have come through the descriptor.
    ASSERT_FALSE(readTag(path).ok);

    ReadResult r;
    ASSERT_TRUE(tag::readTag(file, r.settings, r.size, r.version));
    EXPECT_EQ(r.version.major, 7);
    EXPECT_EQ(r.settings.amount, kSettings.amount);
    EXPECT_EQ(r.size, static_cast<int64_t>(file->size()));
    EXPECT_TRUE(readTag(file->descriptorPath()).ok);
    EXPECT_TRUE(readTag("/dev/fd/" + std::to_string(file->descriptor())).ok);
    // A name of a descriptor that cannot read is opened as a name: here /proc reopens the file.
    int writeOnly = ::open(file->descriptorPath().c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writeOnly, 0);
    EXPECT_TRUE(readTag("/proc/self/fd/" + std::to_string(writeOnly)).ok);
    ::close(writeOnly);

    // The lambda reports by number instead of by assertion: 1 for a failed read, 2 for a differing
    // result, 3 for a descriptor that should not exist but was read, 4 for the wrong reason given.
    std::optional<int> status = runWithoutProc([&] {
        ReadResult without = readTag(file->descriptorPath());
        if (!without.ok) return 1;
        if (without.size != r.size || without.settings.amount != r.settings.amount) return 2;
        // What the descriptor is not, its name is not either.
        ReadFailure why = ReadFailure::kNone;
        // Nothing in the test opens a descriptor numbered 999, so the read has to fail, and the
        // reason has to be that the file is gone.
        if (tag::readTag("/proc/self/fd/999", without.settings, without.size, without.version, &why)) return 3;
        return why == ReadFailure::kVanished ? 0 : 4;
    });
    // An empty status means the lambda could not be run without /proc on this machine; that says
    // nothing about the reader, so the test is skipped rather than failed.
    if (!status) GTEST_SKIP() << "no mount namespace can be made here";
    EXPECT_EQ(*status, 0);
}

// The size goes into the first pass's file as an edit of the packet's bytes, which keeps the
// file's length, so one rewrite does; where the packet is encrypted, further passes rewrite the
// file until its size is the one it records. Sizes from 4 to 5 digits cross a power of ten.
TEST_F(TagFileTest, RecordedSizeIsTheFileSize) {
    // The size is stored as decimal digits inside the file it measures, so the digits affect the
    // very length they record: 9999 takes four and 10000 takes five. The crossing cases start just
    // below 10000 bytes and end at or above it, where a size taken before the tag was put in would
    // be a digit short.
    struct Case {
        const char* name;
        Encryption encryption;
        bool linearize;
        std::size_t contentBytes;  // page content that brings the file near a power of ten
        int passes;
    };
    for (const Case& c :
         {Case{"plain", Encryption::kNone, false, 0, 1}, Case{"plain-crossing", Encryption::kNone, false, 7600, 1},
          Case{"linearized-crossing", Encryption::kNone, true, 7400, 1},
          Case{"aes256", Encryption::kAes256, false, 0, 2},
          Case{"aes256-crossing", Encryption::kAes256, false, 7000, 2},
          Case{"rc4-linearized", Encryption::kRc4_128, true, 0, 2}}) {
        SCOPED_TRACE(c.name);
        PdfFixture f = with("1.6", c.linearize, false, c.encryption, std::nullopt);
        f.contentPadding = c.contentBytes;
        fs::path path = fixture(f, std::string(c.name) + ".pdf");
        int64_t original = tag::currentSize(path);
        int passes = 0;
        ASSERT_TRUE(tag::writeTag(path, kSettings, false, passes));
        // Pins the cost as well as the result: one pass for the plain and linearized files, two
        // for the encrypted ones.
        EXPECT_EQ(passes, c.passes);
        int64_t size = tag::currentSize(path);
        EXPECT_EQ(readTag(path).size, size);
        // Confirms that the padding still does its job. If the fixture or the added packet changed
        // in size, a crossing case could stop crossing 10000 and go on passing; these two checks
        // show it, and contentBytes then needs adjusting.
        if (c.contentBytes != 0) {
            EXPECT_LT(original, 10000);
            EXPECT_GE(size, 10000);
        }
        // Written again, the file records its size once more, in one pass.
        ASSERT_TRUE(tag::writeTag(path, kSettings, true, passes));
        EXPECT_EQ(passes, 1);
        EXPECT_EQ(readTag(path).size, tag::currentSize(path));
        EXPECT_EQ(qpdfCheck(path).exitCode, 0);
        fs::remove(path);
    }
}

// Both passes write beside the file; only the last result replaces it, so a pass that fails
// or a process that dies leaves the old file.
TEST_F(TagFileTest, PreparedWriteReplacesNothingUntilCommitted) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    std::string before = readFile(path);
    {
        KQPDFTag tag;
        tag.version = {7, 9, 9, false};
        // Prepares the complete new file but leaves the original alone. The pending save is never
        // committed here; it is dropped at the end of the block, and the check after the block
        // looks at what that leaves behind.
        std::unique_ptr<PendingSave> pending = tag.prepareWrite(path, path);
        ASSERT_TRUE(pending);
        // The new version has no name before the commit.
        EXPECT_EQ(dir_.entries().size(), 1u);
        // Although the new file has no entry in the folder, its path can still be used to reach
        // it, and the size it reports must be its real one.
        EXPECT_EQ(pending->size(), static_cast<int64_t>(fs::file_size(pending->path())));
        EXPECT_TRUE(readFile(path) == before);
    }
    expectUntouched(path, before);
}

TEST_F(TagFileTest, InfoEntryWinsOverXmpAndIsBlankedByAWrite) {
    // The two tags differ in each part that is checked: the packet has D and size 42, the Info
    // entry S and size 7. Reading a server version and size 7 therefore proves that the Info entry
    // was used.
    PdfFixture f = with("1.4", false, false, Encryption::kNone, crlfPacket("D7.9.9-000000-42"));
    f.info.push_back({"kqvlTag", "S1.2.3-000000-7"});
    fs::path path = fixture(f);
    ReadResult before = readTag(path);
    ASSERT_TRUE(before.ok);
    EXPECT_TRUE(before.version.server);
    EXPECT_EQ(before.size, 7);

    ASSERT_TRUE(writeTag(path));
    // The old entry has to be emptied because it takes precedence: left in place, it would hide
    // the new tag in the packet, and the read below would still report the server version.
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
    // Puts a zero byte before each character, which is UTF-16BE for ASCII: S becomes 00 53. The 15
    // characters and the two-byte mark make 32 bytes.
    for (char c : std::string("S1.2.3-000000-7")) utf16 += std::string{'\0', c};
    // The length is given because the string would otherwise end at its first zero. The 21 bytes
    // are the 15 of the tag, a zero, "-9-9" and the literal's own closing zero. Size 7 is expected
    // below, so what follows the first zero must not count.
    std::string zeroEnded("S1.2.3-000000-7\0-9-9", 21);
    for (const Case& c : {Case{"ascii", "S1.2.3-000000-7"}, Case{"utf16", utf16}, Case{"zero", zeroEnded}}) {
        // The packet holds a readable tag of its own, so misreading the Info entry would show as
        // size 42 and no server flag, not just as a failed read.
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
    // The second write has to find the schema description the first one left and keep it, changing
    // only the tag's value; the counts below would be 2 if it added its own again.
    ASSERT_TRUE(writeTag(path, true));
    std::string packet = metadataOf(path);
    EXPECT_EQ(countOf(packet, "Trimora tag schema"), 1u) << packet;
    EXPECT_EQ(countOf(packet, "<pdfaExtension:schemas>"), 1u);
    EXPECT_TRUE(readTag(path).version.server);
}

// Packets other programs lay out their own way take the tag all the same, with one description.
TEST_F(TagFileTest, AnyWellFormedPacketTakesTheTagWithOneDescription) {
    // A packet that already has a pdfaExtension:schemas array, but an empty one. The write has to
    // put its description into this array, since a second array would break the count of one
    // below.
    std::string otherContainer = crlfPacket();
    otherContainer.insert(otherContainer.find(" </rdf:RDF>"),
                          "  <rdf:Description rdf:about=\"\" "
                          "xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\">\r\n"
                          "<pdfaExtension:schemas><rdf:Bag/></pdfaExtension:schemas></rdf:Description>\r\n");
    // Two descriptions of the tag namespace, as a copy-and-paste of packets can leave, and a tag.
    std::string repeated = readFile(testData("xmp/plain-out.xmp"));
    // Everything from the first item to the end of the array is copied and inserted just before
    // the array's closing tag, so each description stands there twice. The count that follows
    // makes sure the sample still has the indentation these searches rely on.
    std::size_t from = repeated.find("     <rdf:li rdf:parseType=\"Resource\">");
    std::size_t to = repeated.find("    </rdf:Bag>");
    ASSERT_NE(from, std::string::npos);
    repeated.insert(to, repeated.substr(from, to - from));
    ASSERT_EQ(countOf(repeated, kOurDescription), 2u);
    struct Case {
        const char* name;
        std::string packet;
    };
    for (const Case& c :
         {Case{"lf", lfOnly(crlfPacket())},
          Case{"tabs-and-attributes",
               "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n\t<rdf:RDF "
               "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
               "<rdf:Description rdf:about='' "
               "xmlns:pdf='http://ns.adobe.com/pdf/1.3/' "
               "pdf:Producer='Other'/></rdf:RDF></x:xmpmeta>"},
          Case{"empty-bag", otherContainer}, Case{"repeated", repeated},
          Case{"lf-tagged-without-description", lfOnly(crlfPacket("D1.0.0-000000-1"))}, Case{"empty-stream", ""}}) {
        SCOPED_TRACE(c.name);
        fs::path path = fixture(with("1.4", false, false, Encryption::kNone, c.packet), std::string(c.name) + ".pdf");
        ASSERT_TRUE(writeTag(path, true));
        EXPECT_TRUE(readTag(path).version.server);
        std::string packet = metadataOf(path);
        // Holds for each starting point: a description is added where there was none, and the
        // doubled one is brought down to one.
        EXPECT_EQ(countOf(packet, kOurDescription), 1u) << packet;
        EXPECT_EQ(countOf(packet, "<pdfaExtension:schemas>"), 1u);
        if (c.name == std::string("tabs-and-attributes")) {
            // The property came in as an attribute and goes out as an element. The spelling may
            // change in a write, but another program's value has to survive.
            EXPECT_NE(packet.find("<pdf:Producer>Other</pdf:Producer>"), std::string::npos);
        }
        // A further write starts from our own output and must not add a description to it.
        ASSERT_TRUE(writeTag(path, false));
        EXPECT_EQ(countOf(metadataOf(path), kOurDescription), 1u);
        fs::remove(path);
    }
}

// Each refusal names its cause and leaves the file as it was, with nothing beside it.
TEST_F(TagFileTest, RefusalsNameTheirCause) {
    using Cause = TagWriteFailure::Cause;
    // The entity is declared but never used, so the declaration alone has to be enough for the
    // refusal.
    std::string doctype = crlfPacket();
    doctype.insert(doctype.find("<x:xmpmeta"), "<!DOCTYPE x [<!ENTITY e \"a\">]>");
    // The property has the right name and namespace but holds plain text, so there is no array for
    // the description to go into.
    std::string notArray = crlfPacket();
    notArray.insert(notArray.find("   <dc:format>"),
                    "   <pdfaExtension:schemas xmlns:pdfaExtension=\"http://www.aiim.org/pdfa/ns/extension/\">"
                    "none</pdfaExtension:schemas>\r\n");
    std::string huge = crlfPacket();
    // 17u << 20 is 17825792 blanks, above the limit of 16 MiB, which is 16777216. Blanks between
    // elements keep the packet well-formed, so its size is the only ground for refusing it.
    huge.insert(huge.find("   <dc:format>"), std::string(17u << 20, ' '));
    struct Case {
        const char* name;
        PdfFixture fixture;
        Cause cause;
        std::string detail;
    };
    for (const Case& c : {
             Case{"password", with("1.6", false, false, Encryption::kAes256UserPassword, std::nullopt),
                  Cause::kNeedsPassword, ""},
             Case{"no-copying", with("1.6", false, false, Encryption::kAes256NoCopying, std::nullopt),
                  Cause::kPermissionsDeny, "content copying"},
             Case{"no-accessibility", with("1.4", false, false, Encryption::kRc4NoAccessibility, std::nullopt),
                  Cause::kPermissionsDeny, "accessibility"},
             Case{"cut-packet", with("1.4", false, false, Encryption::kNone, crlfPacket().substr(0, 200)),
                  Cause::kUnparseablePacket, "it is not well-formed XML"},
             Case{"doctype", with("1.4", false, false, Encryption::kNone, doctype), Cause::kUnparseablePacket,
                  "it carries a document type declaration"},
             Case{"schemas-not-an-array", with("1.4", false, false, Encryption::kNone, notArray),
                  Cause::kUnparseablePacket, "its pdfaExtension:schemas is not an array"},
             Case{"over-limit", with("1.4", false, false, Encryption::kNone, huge), Cause::kUnparseablePacket,
                  "it is larger than 16 MiB"},
         }) {
        SCOPED_TRACE(c.name);
        fs::path path = fixture(c.fixture, std::string(c.name) + ".pdf");
        std::string before = readFile(path);
        TagWriteFailure failure = refusalOf(path);
        EXPECT_EQ(failure.cause, c.cause);
        // The detail is compared word for word, so rewording a message in the library means
        // changing this table as well.
        EXPECT_EQ(failure.detail, c.detail);
        expectUntouched(path, before);
        fs::remove(path);
    }
    // For these two samples only the presence of a cause is required, not which one.
    for (const char* name : {"pdf/no-startxref.pdf", "pdf/damaged-xmp.pdf"}) {
        SCOPED_TRACE(name);
        fs::path path = copyOf(name);
        std::string before = readFile(path);
        TagWriteFailure failure = refusalOf(path);
        EXPECT_NE(failure.cause, Cause::kNone);
        expectUntouched(path, before);
        fs::remove(path);
    }
}

TEST_F(TagFileTest, SystemErrorsAreReportedInTheSystemsWords) {
    for (const char* step : {"write", "writeAt", "sync"}) {
        SCOPED_TRACE(step);
        fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
        // The document is made and read before the failing operations are installed, so the
        // failure can only strike the write under test.
        std::string before = readFile(path);
        test::FailingStep ops(step);
        // In force until the end of this round of the loop, when its destructor runs, so the next
        // round can create its file normally.
        ScopedFileSystemOps scope(ops);
        TagWriteFailure failure = refusalOf(path);
        EXPECT_EQ(failure.cause, TagWriteFailure::Cause::kSystemError);
        // rfind with position 0 succeeds only at the very start, so this is a prefix check; what
        // stands in the parentheses is left open.
        EXPECT_EQ(failure.detail.rfind("No space left on device (", 0), 0u) << failure.detail;
        expectUntouched(path, before);
        fs::remove(path);
    }
}

TEST_F(TagFileTest, DocumentsThatDenyOrNeedAPasswordAreNeitherReadNorWritten) {
    for (Encryption e :
         {Encryption::kAes256UserPassword, Encryption::kAes256NoCopying, Encryption::kRc4NoAccessibility}) {
        // The packet carries a valid tag, so a read that fails does so because of the protection
        // and not for want of a tag.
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
        // Built in a folder of its own, so that the huge file does not turn up in the listings of
        // dir_ that the loop compares.
        ScratchDir made;
        writePdf(made / "huge.pdf", with("1.4", false, false, Encryption::kNone, hugeMetadata));
        cases.push_back({"huge-metadata.pdf", readFile(made / "huge.pdf"), false});
    }
    for (const Case& c : cases) {
        fs::path path = dir_ / c.name;
        writeFile(path, c.bytes);
        EXPECT_FALSE(readTag(path).ok) << c.name;
        // Reading has to leave even a damaged file byte for byte as it was.
        EXPECT_EQ(readFile(path), c.bytes) << c.name;
        // A repairable file may go either way. If the write succeeds, the result must be sound and
        // tagged. If it is refused, the else branch tries again on the unchanged file and expects
        // the same refusal, with nothing altered.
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
    // The page's contents entry names something other than a stream. A rewrite would carry that
    // over into the new file, so the write has to notice it and refuse before the original is
    // replaced.
    f.contentsNotAStream = true;
    fs::path path = fixture(f);
    std::string before = readFile(path);
    EXPECT_FALSE(writeTag(path));
    expectUntouched(path, before);
}

// qpdf reads this damaged file with no pages (its catalog names an object its cross-reference
// stream does not hold); a repair set off later in the write found a page tree in the file's bytes,
// and the write gave a document of one page. A write that cannot keep the document as qpdf read it
// is refused.
TEST_F(TagFileTest, AWriteThatWouldChangeTheDocumentQpdfReadIsRefused) {
    fs::path path = copyOf("pdf/pages-found-by-repair.pdf");
    std::string before = readFile(path);
    TagWriteFailure failure = refusalOf(path);
    EXPECT_EQ(failure.cause, TagWriteFailure::Cause::kDamaged);
    // The wording is not fixed here, only that the user is told something beyond the cause.
    EXPECT_FALSE(failure.detail.empty());
    expectUntouched(path, before);
}

TEST_F(TagFileTest, DamagedFilesQpdfCanRepairAreReadUnchangedAndWrittenSound) {
    for (const char* name : {"pdf/bad-xref.pdf", "pdf/append-xref-loop.pdf"}) {
        fs::path path = copyOf(name);
        std::string before = readFile(path);
        EXPECT_FALSE(readTag(path).ok) << name;
        // qpdf repairs such files in memory as it opens them; a read must not let any of that
        // reach the disk.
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
    // Checks the linearization data against the rewritten file itself, so a file that merely still
    // claims to be linearized does not pass.
    ProgramResult check = runProgram("/usr/bin/qpdf", {"--check-linearization", path.string()});
    EXPECT_EQ(check.exitCode, 0) << check.out;
}

TEST_F(TagFileTest, WriteKeepsPermissionsAndRefusesFilesItMayNotWrite) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ::chmod(path.c_str(), 0640);
    ASSERT_TRUE(writeTag(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
    // write puts a new file in the old one's place, so the mode survives only if it is carried
    // over.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Root may write any file: the refusal is met as the ordinary user who owns the folder and the file.
    ASSERT_TRUE(giveToUnprivileged(dir_.path().c_str()));
    ASSERT_TRUE(giveToUnprivileged(path.c_str()));
    ::chmod(path.c_str(), 0440);
    std::string before = readFile(path);
    // The status is 1 if the write went through and 0 if it was refused; no status at all means
    // that the change of user failed, which the next line reports separately.
    std::optional<int> refused = runAsUnprivileged([&] { return writeTag(path, true) ? 1 : 0; });
    ASSERT_TRUE(refused.has_value()) << "could not run the write as an ordinary user";
    EXPECT_EQ(*refused, 0) << "the write went through a file its owner may not write";
    expectUntouched(path, before);
}

TEST_F(TagFileTest, OverlappingCallsFromSeveralThreadsAllSucceed) {
    fs::path path = fixture(with("1.4", false, false, Encryption::kNone, std::nullopt));
    ASSERT_TRUE(writeTag(path));
    // Raised from several threads at once, hence atomic; the test reads it only after all of them
    // have ended.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // Eight threads with 20 reads each make 160 reads of one file. The only write is finished
    // before they start, so it is overlapping reads that are tried here, not reads against a
    // write.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (!readTag(path).ok) ++failures;
            }
        });
    }
    // The threads hold references to `path` and `failures`, so they must be joined before either
    // goes out of scope; destroying a thread that is still joinable would also end the program.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kq::pdf

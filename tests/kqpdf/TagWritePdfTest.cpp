// kqtagwrite on PDFs: options, the tags it leaves, and what it refuses.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/PdfFixture.h"
#include "support/RunProgram.h"

namespace {

namespace fs = std::filesystem;
using namespace kq::test;

ProgramResult tagwrite(std::vector<std::string> arguments) { return runProgram(KQ_BIN_DIR "/kqtagwrite", arguments); }

// kqtagread's row without the directory, name and size columns, which vary with the file.
std::string tagColumns(const fs::path& path) {
    std::string row = runProgram(KQ_BIN_DIR "/kqtagread", {path.string()}).out;
    std::vector<std::string> columns;
    // Splitting begins at the second character, so the row's first character lands in no column.
    std::size_t start = 1;
    for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
        columns.push_back(row.substr(start, comma - start));
    }
    columns.push_back(row.substr(start));
    // The split knows nothing of quoting, so a comma inside a value would shift what follows; the
    // count catches that and puts the whole row into the failing comparison.
    if (columns.size() != 15) return "unexpected row: " + row;
    // Keeps columns 2, 3 and 6 to 14, eleven in all. In the result the third is allow-jpeg (6),
    // the sixth allow-resizing (9) and the seventh delete-piece-info (10).
    std::string out = columns[2] + "," + columns[3];
    for (int i = 6; i < 15; ++i) out += "," + columns[i];
    return out;
}

class TagWritePdfTest : public ::testing::Test {
protected:
    ScratchDir dir_;
    // Throws if the name is already in the directory, so a test must remove a copy before it
    // copies the same file again.
    fs::path copyOf(const std::string& dataFile) {
        fs::path path = dir_ / fs::path(dataFile).filename();
        fs::copy_file(testData(dataFile), path);
        // copy_file carries the source's permissions over, so a copy of read-only test data could
        // not be written without this.
        fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
        return path;
    }
};

TEST_F(TagWritePdfTest, WritesTheSettingsAndKeepsThemOnTheNextRun) {
    fs::path path = copyOf("pdf/minimal.pdf");
    ProgramResult first =
        tagwrite({"--allow-jpeg", "on", "--delete-piece-info", "on", "--level", "5", "--amount", "150", path.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(tagColumns(path), "Y,7.0.5  desktop,on,,,off,on,,,,");

    // Only server and resizing are given here, so the rest must come from the tag in the file. In
    // 759600 the 7 is piece info 4, JPEG 2 and resizing 1, the 5 is the old level, and 9600 is 150
    // with the low byte first.
    ProgramResult second = tagwrite({"--server", "--allow-resizing", "on", path.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(tagColumns(path), "Y,7.9.9  server,on,,,on,on,,,,");
    // A count of one shows that the new tag replaced the old one and was not added beside it.
    EXPECT_EQ(countOf(metadataOf(path), "<kqvlPDF:kqvlTag>S7.9.9-759600-"), 1u) << metadataOf(path);

    ASSERT_EQ(tagwrite({"--desktop", path.string()}).exitCode, 0);
    EXPECT_EQ(tagColumns(path), "Y,7.0.5  desktop,on,,,on,on,,,,");
}

TEST_F(TagWritePdfTest, RealPdfsAreTaggedSoundlyAndReadByOthers) {
    for (const char* name : {"pdf/minimal.pdf", "pdf/bad-xref.pdf", "pdf/append-xref-loop.pdf",
                             "pdf/qpdf-linearized.pdf", "pdf/tagged-info-utf16.pdf"}) {
        fs::path path = copyOf(name);
        ProgramResult r = tagwrite({"--allow-jpeg", "on", path.string()});
        ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
        ProgramResult check = runProgram("/usr/bin/qpdf", {"--check", path.string()});
        // qpdf exits with 3 for mere warnings, so 0 rules those out too. That is stricter than the
        // corpus test, which only asks for no worse than before.
        EXPECT_EQ(check.exitCode, 0) << name << ": " << check.out;
        ProgramResult exif = runProgram("/usr/bin/exiftool", {"-XMP:KqvlTag", path.string()});
        EXPECT_NE(exif.out.find(": D7.9.9-"), std::string::npos) << name << ": " << exif.out;
        fs::remove(path);
    }
}

TEST_F(TagWritePdfTest, OptionsThatDoNotFitAPdfAreUsageErrors) {
    fs::path path = copyOf("pdf/minimal.pdf");
    std::string before = readFile(path);
    // Two kinds of misuse share the list. The first four options do not apply to a PDF. The last
    // four are malformed: 16 and 65536 are one past their ranges, yes is neither on nor off, and
    // --server takes no value.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {"--tag-version", "D7.0.5"},
             {"--last-optimized-size", "100"},
             {"--crop", "on"},
             {"--dpi", "150"},
             {"--level", "16"},
             {"--amount", "65536"},
             {"--delete-piece-info", "yes"},
             {"--server=on"},
         }) {
        std::vector<std::string> arguments = options;
        arguments.push_back(path.string());
        ProgramResult r = tagwrite(arguments);
        EXPECT_EQ(r.exitCode, 2) << options.front();
        EXPECT_TRUE(r.err.ends_with("\nTry 'kqtagwrite --help'\n")) << options.front() << r.err;
    }
    // Compared through EXPECT_TRUE so that a failure does not print two whole PDFs.
    EXPECT_TRUE(readFile(path) == before);
}

TEST_F(TagWritePdfTest, PdfOptionsOnOtherFilesAreUsageErrors) {
    fs::path path = dir_ / "report.docx";
    // The content is no real document, so exit code 2 has to come from checking the options and
    // not from a failed read.
    writeFile(path, "not read");
    for (const char* option : {"--server", "--desktop"}) {
        EXPECT_EQ(tagwrite({option, path.string()}).exitCode, 2) << option;
    }
    EXPECT_EQ(tagwrite({"--level", "3", path.string()}).exitCode, 2);
    // How a PDF is written means nothing for another kind.
    ProgramResult incremental = tagwrite({"--incremental", "--dpi", "96", path.string()});
    EXPECT_EQ(incremental.exitCode, 2);
    EXPECT_EQ(incremental.err.rfind("kqtagwrite: --incremental applies to PDFs only\n", 0), 0u) << incremental.err;
    EXPECT_EQ(readFile(path), "not read");
}

// What the other readers and qpdf say about a file.
struct Snapshot {
    int checkSeverity = 0;  // qpdf --check: 0 clean, 1 warnings, 2 errors
    bool encrypted = false;
    bool linearized = false;
    std::map<std::string, std::string> xmp;  // exiftool's "[group] Name" -> value
};

// Reduces what qpdf and exiftool print to values that can be compared before and after a write.
// Encryption and linearization are inferred from the absence of qpdf's denial, so both also read
// as true when qpdf prints neither line.
Snapshot snapshot(const fs::path& path) {
    Snapshot s;
    ProgramResult check = runProgram("/usr/bin/qpdf", {"--check", path.string()});
    s.checkSeverity = check.exitCode == 0 ? 0 : check.exitCode == 3 ? 1 : 2;
    s.encrypted = check.out.find("File is not encrypted") == std::string::npos;
    s.linearized = check.out.find("File is not linearized") == std::string::npos;
    ProgramResult exif = runProgram("/usr/bin/exiftool", {"-XMP:all", "-G1", "-s", "-a", path.string()});
    std::istringstream lines(exif.out);
    for (std::string line; std::getline(lines, line);) {
        // A line such as "[XMP-pdfaid]   Part   : 2" becomes the key "[XMP-pdfaid] Part" with the
        // value 2. The name ends at the first spaced colon, so later colons stay in the value.
        std::size_t group = line.find(']');
        std::size_t colon = line.find(" : ");
        if (group == std::string::npos || colon == std::string::npos || colon < group) continue;
        std::string name = line.substr(group + 1, colon - group - 1);
        name.erase(0, name.find_first_not_of(' '));
        name.erase(name.find_last_not_of(' ') + 1);
        s.xmp[line.substr(0, group + 1) + " " + name] = line.substr(colon + 3);
    }
    return s;
}

// Splits the row as tagColumns does but keeps every column, sizes included. It does not check the
// count, so a caller must do that before indexing.
std::vector<std::string> rowColumns(const fs::path& path) {
    std::string row = runProgram(KQ_BIN_DIR "/kqtagread", {path.string()}).out;
    std::vector<std::string> columns;
    std::size_t start = 1;
    for (std::size_t comma; (comma = row.find(',', start)) != std::string::npos; start = comma + 1) {
        columns.push_back(row.substr(start, comma - start));
    }
    columns.push_back(row.substr(start));
    return columns;
}

class CorpusWriteTest : public TagWritePdfTest, public ::testing::WithParamInterface<const char*> {};

// Files that other programs wrote, each tagged twice with other settings: every reader sees the
// tag with the file's own size, and the file stays the file it was.
TEST_P(CorpusWriteTest, WrittenTwiceAndReadByEveryReader) {
    fs::path path = copyOf(std::string("pdf/") + GetParam());
    // Taken once, ahead of both writes, so the second round is also measured against the untouched
    // file and small losses cannot add up unseen.
    Snapshot before = snapshot(path);
    struct Write {
        std::vector<std::string> options;
        std::string settings;  // the tag text up to the size
        const char* allowJpeg;
        const char* allowResizing;
    };
    // The second write leaves out JPEG and level, which must carry over. 250000 is JPEG 2, level
    // 5, amount 0; 352C01 is JPEG 2 plus resizing 1, level 5, and 300 = 0x012C with the low byte
    // first.
    for (const Write& w :
         {Write{{"--allow-jpeg", "on", "--level", "5"}, "D7.9.9-250000-", "on", "off"},
          Write{{"--server", "--allow-resizing", "on", "--amount", "300"}, "S7.9.9-352C01-", "on", "on"}}) {
        std::vector<std::string> arguments = w.options;
        // Certified with no changes permitted: written only when the certification may break.
        if (std::string(GetParam()) == "acrobat-sign-signed-encrypted.pdf") arguments.push_back("--break-signatures");
        arguments.push_back(path.string());
        ProgramResult r = tagwrite(arguments);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        // Measured after the write, since the tag has to hold the size of the finished file with
        // the tag itself in it.
        const std::string size = std::to_string(fs::file_size(path));
        Snapshot after = snapshot(path);
        EXPECT_EQ(after.xmp["[XMP-kqvlPDF] KqvlTag"], w.settings + size);
        std::vector<std::string> row = rowColumns(path);
        ASSERT_EQ(row.size(), 15u);
        EXPECT_EQ(row[2], "Y");
        EXPECT_EQ(row[4], size);
        EXPECT_EQ(row[5], size);
        EXPECT_EQ(row[6], w.allowJpeg);
        EXPECT_EQ(row[9], w.allowResizing);
        // A file that already drew warnings may keep or lose them, but must not get worse.
        EXPECT_LE(after.checkSeverity, before.checkSeverity);
        EXPECT_EQ(after.encrypted, before.encrypted);
        EXPECT_EQ(after.linearized, before.linearized);
        // Every property the file had is kept with its value; the extension container may grow,
        // the toolkit names itself, and it files the old PDF dates under their XMP names.
        static const std::map<std::string, std::string> kMovedByTheToolkit = {
            {"[XMP-pdf] CreationDate", "[XMP-xmp] CreateDate"},
            {"[XMP-pdf] ModDate", "[XMP-xmp] ModifyDate"},
        };
        for (const auto& [key, value] : before.xmp) {
            // A KqvlTag from before is not exempt, so a corpus file must not carry one with
            // another value.
            if (key.rfind("[XMP-pdfaExtension]", 0) == 0 || key == "[XMP-x] XMPToolkit") continue;
            // The new name is used only when the old one is gone from the result. A property
            // missing under both reads as an empty string from operator[], so the comparison fails
            // unless the old value was empty too.
            auto moved = kMovedByTheToolkit.find(key);
            const std::string& kept =
                moved != kMovedByTheToolkit.end() && after.xmp.count(key) == 0 ? moved->second : key;
            EXPECT_EQ(after.xmp[kept], value) << key;
        }
        // The loop above covers values that were there; this also fails if a write gives a
        // conformance to a file that had none.
        if (before.xmp.count("[XMP-pdfaid] Part") != 0) {
            EXPECT_EQ(after.xmp["[XMP-pdfaid] Part"], before.xmp["[XMP-pdfaid] Part"]);
            EXPECT_EQ(after.xmp["[XMP-pdfaid] Conformance"], before.xmp["[XMP-pdfaid] Conformance"]);
        }
        EXPECT_EQ(countOf(metadataOf(path),
                          "<pdfaSchema:namespaceURI>http://ns.trimora.com/pdf/tagging/</pdfaSchema:namespaceURI>"),
                  1u);
    }
    // The PDF must be alone in the directory: no temporary or backup file may stay behind.
    EXPECT_EQ(dir_.entries(), std::vector<std::string>{GetParam()});
}

INSTANTIATE_TEST_SUITE_P(RealFiles, CorpusWriteTest,
                         ::testing::Values("acrobat-linearized-xmp.pdf", "acrobat-sign-signed-encrypted.pdf",
                                           "append-xref-loop.pdf", "bad-xref.pdf", "compressed-metadata.pdf",
                                           "crazyones-pdfa.pdf", "enc-aes128-V4.pdf", "enc-aes128-V4-clearmeta.pdf",
                                           "exiftool-incremental.pdf", "google-doc-document.pdf", "hybrid-xref.pdf",
                                           "incremental-updates.pdf", "libreoffice-writer.pdf", "lo-pdfa1.pdf",
                                           "lo-pdfa2b.pdf", "lo-pdfa3b.pdf", "lo-pdfua.pdf",
                                           "metadata-crypt-filter.pdf", "minimal.pdf", "msword-export.pdf",
                                           "qpdf-aes128-empty-user.pdf", "qpdf-aes256-linearized-pdfa2b.pdf",
                                           "qpdf-linearized.pdf", "signed_verified.pdf", "xref_command_missing.pdf"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // ending is cut and other characters replaced: enc-aes128-V4.pdf
                             // gives enc_aes128_V4. Names must be unique, so two files that differ
                             // in punctuation alone would clash.
                             std::string name = info.param;
                             name = name.substr(0, name.size() - 4);
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

// A refused write names its cause and leaves the file byte for byte as it was.
TEST_F(TagWritePdfTest, RefusalsNameTheirCauseAndLeaveTheFileUntouched) {
    struct Case {
        const char* file;
        const char* message;
    };
    for (const Case& c : {
             Case{"acrobat-aes256-no-userpw.pdf", "the PDF's permissions deny content copying"},
             Case{"enc-rc4-40-R2-no-userpw.pdf", "the PDF's permissions deny content copying"},
             Case{"enc-aes256-R6-userpw-view.pdf", "the PDF needs a password to open"},
             Case{"libreoffice-writer-password.pdf", "the PDF needs a password to open"},
             Case{"broken-header.pdf", "the PDF is damaged beyond repair (qpdf: can't find PDF header)"},
             Case{"no-startxref.pdf", "the PDF is damaged beyond repair (qpdf: can't find startxref)"},
             Case{"damaged-xmp.pdf", "the PDF's XMP packet cannot be parsed (it is not well-formed XML)"},
         }) {
        SCOPED_TRACE(c.file);
        fs::path path = copyOf(std::string("pdf/") + c.file);
        std::string before = readFile(path);
        ProgramResult r = tagwrite({"--allow-jpeg", "on", path.string()});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("kqtagwrite: " + path.string() + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(readFile(path) == before);
        EXPECT_EQ(dir_.entries(), std::vector<std::string>{c.file});
        // The next round expects only its own file in the directory.
        fs::remove(path);
    }
    EXPECT_EQ(tagwrite({"--allow-jpeg", "on", (dir_ / "missing.pdf").string()}).exitCode, 1);
}

// A full disk is told in the system's words. It takes a small file system of its own, which
// only root can mount.
TEST_F(TagWritePdfTest, FullDiskIsToldInTheSystemsWords) {
    fs::path mount = dir_ / "small";
    fs::create_directory(mount);
    // The user check comes first, so mount is not tried without root. The 48k must hold the source
    // PDF but leave too little room for writing the tagged one.
    if (::geteuid() != 0 ||
        runProgram("/bin/mount", {"-t", "tmpfs", "-o", "size=48k", "tmpfs", mount.string()}).exitCode != 0) {
        GTEST_SKIP() << "needs root to mount a small tmpfs";
    }
    fs::path path = mount / "note.pdf";
    fs::copy_file(testData("pdf/lo-pdfa2b.pdf"), path);
    std::string before = readFile(path);
    ProgramResult r = tagwrite({"--allow-jpeg", "on", path.string()});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_TRUE(readFile(path) == before);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(mount)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"note.pdf"});
    // The checks above use EXPECT, which does not end the test, so a failed one still gets here. A
    // mount left in place would keep the scratch directory from being removed.
    runProgram("/bin/umount", {mount.string()});
}

TEST(TagWritePdfHelp, ListsThePdfOptions) {
    std::string help = tagwrite({"--help"}).out;
    // The space after --server and --desktop makes the match end at a whole option name.
    for (const char* option :
         {"--server ", "--desktop ", "--level 0-15", "--amount 0-65535", "--delete-piece-info on|off"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

}  // namespace

// A signed PDF is tagged by an incremental update: every signature that verified before the write
// verifies after it, as poppler's pdfsig checks, over PDFs signed here with a self-signed
// certificate and PDFs that other programs signed. The file keeps every byte it had, reads back
// with the tag through the library and kqtagread, records its own size, and qpdf finds it no worse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "kqpdf/kqpdftag/kqpdftag.h"
#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"

namespace kq::pdf {
namespace {

namespace fs = std::filesystem;
using test::runProgram;
using test::slurp;

const fs::path kData = fs::path(KQ_TEST_DATA_DIR) / "pdf";
const std::string kWriter = std::string(KQ_BIN_DIR) + "/kqtagwrite";
const std::string kReader = std::string(KQ_BIN_DIR) + "/kqtagread";

// A tool from the PATH by its full name, which running it without a shell needs; the bare name
// when it is not there, so that running it fails and says which.
std::string tool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        fs::path candidate = fs::path(folder) / name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

test::ProgramResult run(const std::string& name, const std::vector<std::string>& arguments) {
    return runProgram(tool(name), arguments);
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A certificate database with one self-signed signing certificate, "signer", made once.
class Signer {
public:
    Signer() {
        fs::create_directories(dir_ / "nss");
        const std::string key = (dir_ / "key.pem").string();
        const std::string certificate = (dir_ / "cert.pem").string();
        const std::string bundle = (dir_ / "signer.p12").string();
        for (const auto& [program, arguments] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"certutil", {"-N", "-d", database(), "--empty-password"}},
                 {"openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", certificate, "-days", "30",
                   "-subj", "/CN=kq-test-signer"}},
                 {"openssl",
                  {"pkcs12", "-export", "-inkey", key, "-in", certificate, "-out", bundle, "-passout", "pass:", "-name",
                   "signer"}},
                 {"pk12util", {"-i", bundle, "-d", database(), "-W", ""}},
             }) {
            test::ProgramResult made = run(program, arguments);
            if (made.exitCode != 0) failure_ += program + " failed (scripts/install-deps installs it): " + made.err;
        }
    }
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;

    // "" when the database was made, else what went wrong (scripts/install-deps installs the tools).
    const std::string& failure() const { return failure_; }
    std::string database() const { return "sql:" + (dir_ / "nss").string(); }
    std::string key() const { return (dir_ / "key.pem").string(); }
    std::string certificate() const { return (dir_ / "cert.pem").string(); }

    // Signs `in` into `out` in a new field of that name; pdfsig writes an incremental update.
    test::ProgramResult sign(const fs::path& in, const fs::path& out, const std::string& field) const {
        return run("pdfsig", {"-add-signature", "-nssdir", database(), "-nick", "signer", "-new-signature-field-name",
                              field, in.string(), out.string()});
    }

private:
    test::ScratchDir dir_;
    std::string failure_;
};

const Signer& signer() {
    static const Signer instance;
    return instance;
}

// What pdfsig says of the file's signatures: how many, and how many verify.
struct Signatures {
    std::size_t total = 0;
    std::size_t valid = 0;
    bool operator==(const Signatures&) const = default;
};

Signatures signaturesOf(const fs::path& file) {
    std::string report = run("pdfsig", {"-nocert", file.string()}).out;
    return {countOf(report, "Signature #"), countOf(report, "Signature Validation: Signature is Valid.")};
}

int qpdfCheck(const fs::path& file) { return run("qpdf", {"--check", file.string()}).exitCode; }

struct StoredTag {
    bool found = false;
    PDFSettingsInfo settings{};
    int64_t size = 0;
};

StoredTag tagOf(const fs::path& file) {
    StoredTag tag;
    PDFVersionInfo version{};
    tag.found = KQPDFTagRead(file.c_str(), &tag.settings, &tag.size, &version);
    return tag;
}

struct SignedCase {
    const char* name;
    const char* source;
    // How qpdf reshapes the source before signing; empty for none.
    std::vector<std::string> reshape;
    // Signatures added here; the corpus's signed files bring their own.
    int signatures;
};

void PrintTo(const SignedCase& c, std::ostream* out) { *out << c.name; }

const SignedCase kCases[] = {
    {"one_signature", "libreoffice-writer.pdf", {}, 1},
    {"two_signatures", "libreoffice-writer.pdf", {}, 2},
    {"object_streams", "libreoffice-writer.pdf", {"--object-streams=generate"}, 1},
    {"linearized", "libreoffice-writer.pdf", {"--linearize"}, 1},
    {"pdfa", "lo-pdfa1.pdf", {}, 1},
    {"aes128", "libreoffice-writer.pdf", {"--encrypt", "", "owner", "128", "--use-aes=y", "--"}, 1},
    {"aes256", "libreoffice-writer.pdf", {"--encrypt", "", "owner", "256", "--"}, 1},
    {"rc4", "libreoffice-writer.pdf", {"--allow-weak-crypto", "--encrypt", "", "owner", "128", "--use-aes=n", "--"}, 1},
    // Signed by another tool (its digest does not match). The Acrobat Sign file, certified with no
    // changes permitted, has a test of its own below.
    {"pdfjs_signed", "signed_verified.pdf", {}, 0},
};

class SignedPdfTest : public test::ScratchDirTest, public ::testing::WithParamInterface<SignedCase> {
protected:
    // The case's file, reshaped and signed.
    fs::path signedFile() {
        const SignedCase& c = GetParam();
        fs::path file = dir_ / "unsigned.pdf";
        if (c.reshape.empty()) {
            fs::copy_file(kData / c.source, file);
        } else {
            // qpdf's options come before the file names; --encrypt's own end with "--".
            std::vector<std::string> arguments = c.reshape;
            arguments.push_back((kData / c.source).string());
            arguments.push_back(file.string());
            auto reshaped = run("qpdf", arguments);
            EXPECT_EQ(reshaped.exitCode, 0) << reshaped.err;
        }
        for (int i = 1; i <= c.signatures; ++i) {
            fs::path next = dir_ / ("signed-" + std::to_string(i) + ".pdf");
            auto made = signer().sign(file, next, "Signature" + std::to_string(i));
            EXPECT_TRUE(fs::exists(next)) << made.err;
            file = next;
        }
        return file;
    }

    // The write keeps the file's every byte and every signature that verified, and the tag reads
    // back with the file's size.
    void expectUpdated(const fs::path& file, const std::string& before, const Signatures& signatures, int qpdfBefore) {
        std::string after = slurp(file);
        ASSERT_GT(after.size(), before.size());
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the original's bytes changed";
        EXPECT_EQ(signaturesOf(file), signatures);
        int check = qpdfCheck(file);
        EXPECT_TRUE(check == 0 || check == qpdfBefore) << "qpdf --check " << qpdfBefore << " became " << check;
        StoredTag tag = tagOf(file);
        ASSERT_TRUE(tag.found);
        EXPECT_EQ(tag.size, static_cast<int64_t>(after.size()));
        // The reader's row: optimized, with the recorded and the current size both the file's.
        std::string row = runProgram(kReader, {file.string()}).out;
        std::vector<std::string> cells;
        std::stringstream columns(row.substr(row.find_last_of('\n', row.size() - 2) + 1));
        for (std::string cell; std::getline(columns, cell, ',');) cells.push_back(cell);
        ASSERT_GE(cells.size(), 6u) << row;
        EXPECT_EQ(cells[2], "Y") << row;
        EXPECT_EQ(cells[4], std::to_string(after.size())) << row;
        EXPECT_EQ(cells[5], std::to_string(after.size())) << row;
    }
};

TEST_P(SignedPdfTest, TaggedTwiceByUpdatesEverySignatureStillVerifies) {
    ASSERT_EQ(signer().failure(), "");
    fs::path file = signedFile();
    const Signatures signatures = signaturesOf(file);
    ASSERT_GT(signatures.total, 0u);
    if (GetParam().signatures > 0) {
        ASSERT_EQ(signatures.valid, signatures.total) << "pdfsig did not sign soundly";
    }
    const int qpdfBefore = qpdfCheck(file);
    const std::string original = slurp(file);

    auto first = runProgram(kWriter, {"--allow-jpeg", "on", file.string()});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    // Nothing broke, so there is nothing to warn of.
    EXPECT_EQ(first.err, "");
    expectUpdated(file, original, signatures, qpdfBefore);
    EXPECT_TRUE(tagOf(file).settings.allowJPEG);

    const std::string once = slurp(file);
    auto second = runProgram(kWriter, {"--level", "5", file.string()});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    expectUpdated(file, once, signatures, qpdfBefore);
    StoredTag tag = tagOf(file);
    EXPECT_TRUE(tag.settings.allowJPEG);
    EXPECT_EQ(tag.settings.level, 5);
    // One update per write, each with a trailer that links back.
    EXPECT_EQ(countOf(slurp(file), "startxref"), countOf(original, "startxref") + 2);

    if (std::string(GetParam().name) == "pdfa") {
        auto part = run("exiftool", {"-s3", "-XMP-pdfaid:Part", file.string()});
        EXPECT_EQ(part.out, "1\n") << "the PDF/A identification went";
    }
}

INSTANTIATE_TEST_SUITE_P(Signed, SignedPdfTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

class SignedPdfRefusalTest : public test::ScratchDirTest {};

// The library's own write keeps a signature too: it updates signed files, and rewrites others.
TEST_F(SignedPdfRefusalTest, TheLibrarysWriteUpdatesASignedFileAndRewritesAnUnsignedOne) {
    ASSERT_EQ(signer().failure(), "");
    fs::path plain = dir_ / "plain.pdf";
    fs::copy_file(kData / "libreoffice-writer.pdf", plain);
    fs::path file = dir_ / "signed.pdf";
    ASSERT_EQ(signer().sign(plain, file, "Signature1").exitCode, 0);
    const std::string before = slurp(file);
    const std::string unsignedBefore = slurp(plain);
    PDFSettingsInfo settings{};
    settings.level = 4;
    ASSERT_TRUE(KQPDFTagWrite(file.c_str(), &settings, true));
    ASSERT_TRUE(KQPDFTagWrite(plain.c_str(), &settings, true));

    std::string after = slurp(file);
    EXPECT_EQ(after.compare(0, before.size(), before), 0);
    EXPECT_EQ(signaturesOf(file), (Signatures{1, 1}));
    EXPECT_EQ(tagOf(file).size, static_cast<int64_t>(after.size()));
    // A rewrite: the file begins anew.
    std::string rewritten = slurp(plain);
    EXPECT_NE(rewritten.compare(0, unsignedBefore.size(), unsignedBefore), 0);
    EXPECT_EQ(tagOf(plain).size, static_cast<int64_t>(rewritten.size()));
}

// The bytes that the signature of `file` covers, by its ByteRange (whose four numbers follow `key`).
std::string coveredBytes(const std::string& file, std::size_t key) {
    std::size_t open = file.find('[', key);
    std::istringstream numbers(file.substr(open + 1, file.find(']', open) - open - 1));
    std::size_t a = 0, b = 0, c = 0, d = 0;
    numbers >> a >> b >> c >> d;
    return file.substr(a, b) + file.substr(c, d);
}

// A signature whose /ByteRange is spelled /ByteR#61nge (the same name to every reader) is found
// though no byte spells the key: signed by pdfsig, the key renamed, two of the array's padding
// spaces dropped so that nothing moves, and the covered bytes signed again.
TEST_F(SignedPdfRefusalTest, ASignatureWhoseKeyIsEscapedIsKept) {
    ASSERT_EQ(signer().failure(), "");
    fs::path file = dir_ / "signed.pdf";
    ASSERT_EQ(signer().sign(kData / "libreoffice-writer.pdf", file, "Signature1").exitCode, 0);
    std::string bytes = slurp(file);
    std::size_t key = bytes.find("/ByteRange");
    ASSERT_NE(key, std::string::npos);
    ASSERT_EQ(bytes.find("/ByteRange", key + 1), std::string::npos);
    // pdfsig pads the array's numbers with spaces, to fill them in once the file is written.
    std::size_t close = bytes.find(']', key);
    ASSERT_EQ(bytes.compare(close - 2, 2, "  "), 0) << bytes.substr(key, close - key + 1);
    bytes.erase(close - 2, 2);
    bytes.replace(key, 10, "/ByteR#61nge");
    std::size_t contents = bytes.rfind("/Contents", key);
    ASSERT_NE(contents, std::string::npos);
    ASSERT_EQ(bytes.size(), slurp(file).size());
    // The signature again, over the covered bytes as they are now.
    { std::ofstream(dir_ / "covered.bin", std::ios::binary) << coveredBytes(bytes, key); }
    auto signature = run("openssl", {"cms", "-sign", "-binary", "-md", "sha256", "-nosmimecap", "-outform", "DER",
                                     "-signer", signer().certificate(), "-inkey", signer().key(), "-in",
                                     (dir_ / "covered.bin").string(), "-out", (dir_ / "sig.der").string()});
    ASSERT_EQ(signature.exitCode, 0) << signature.err;
    std::string der = slurp(dir_ / "sig.der");
    std::string hex;
    for (unsigned char byte : der) {
        const char* digits = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    std::size_t hexStart = bytes.find('<', contents) + 1;
    std::size_t hexEnd = bytes.find('>', hexStart);
    ASSERT_LE(hex.size(), hexEnd - hexStart);
    hex.resize(hexEnd - hexStart, '0');
    bytes.replace(hexStart, hex.size(), hex);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes; }
    ASSERT_EQ(bytes.find("/ByteRange"), std::string::npos);
    ASSERT_EQ(signaturesOf(file), (Signatures{1, 1})) << run("pdfsig", {"-nocert", file.string()}).out;

    auto written = runProgram(kWriter, {"--allow-jpeg", "on", file.string()});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    std::string after = slurp(file);
    EXPECT_EQ(after.compare(0, bytes.size(), bytes), 0) << "rewritten, not updated";
    EXPECT_EQ(signaturesOf(file), (Signatures{1, 1}));
}

// A certification that permits no change (DocMDP P=1, here by Acrobat Sign, AES-128 encrypted) is
// broken by any update: refused untouched, and with --break-signatures updated and warned of.
TEST_F(SignedPdfRefusalTest, ACertifiedFilePermittingNoChangeIsRefusedUnlessSignaturesMayBreak) {
    fs::path file = dir_ / "certified.pdf";
    fs::copy_file(kData / "acrobat-sign-signed-encrypted.pdf", file);
    const std::string before = slurp(file);
    auto refused = runProgram(kWriter, {"--allow-jpeg", "on", file.string()});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "kqtagwrite: " + file.string() +
                               ": the PDF is certified with no changes permitted (DocMDP P=1); writing the tag would "
                               "break its certification (--break-signatures writes it anyway)\n");
    EXPECT_EQ(slurp(file), before);
    auto written = runProgram(kWriter, {"--break-signatures", "--allow-jpeg", "on", file.string()});
    EXPECT_EQ(written.exitCode, 0) << written.err;
    EXPECT_NE(written.err.find("warning:"), std::string::npos) << written.err;
    // Still an update: the signed bytes stay as they were.
    EXPECT_EQ(slurp(file).compare(0, before.size(), before), 0);
    EXPECT_TRUE(tagOf(file).settings.allowJPEG);

    // The library, which cannot be asked to break it, refuses it.
    fs::path again = dir_ / "certified-again.pdf";
    fs::copy_file(kData / "acrobat-sign-signed-encrypted.pdf", again);
    PDFSettingsInfo settings{};
    EXPECT_FALSE(KQPDFTagWrite(again.c_str(), &settings, true));
    EXPECT_EQ(slurp(again), before);
}

// Where the cross-reference data that an update would build on is wrong, a signed file is refused
// as it is; --break-signatures rewrites it, repaired, and says the signature broke.
TEST_F(SignedPdfRefusalTest, ADamagedCrossReferenceIsRefusedUntouchedUnlessSignaturesMayBreak) {
    ASSERT_EQ(signer().failure(), "");
    std::string bytes = slurp(kData / "libreoffice-writer.pdf");
    // An object's entry points seven bytes past it.
    std::size_t table = bytes.rfind("\nxref");
    ASSERT_NE(table, std::string::npos);
    std::size_t entry = table;
    for (int i = 0; i < 4; ++i) entry = bytes.find(" 00000 n", entry + 1);
    ASSERT_NE(entry, std::string::npos);
    long offset = std::stol(bytes.substr(entry - 10, 10)) + 7;
    bytes.replace(entry - 10, 10, std::string(10 - std::to_string(offset).size(), '0') + std::to_string(offset));
    fs::path damaged = dir_ / "damaged.pdf";
    {
        std::ofstream out(damaged, std::ios::binary);
        out << bytes;
    }
    fs::path file = dir_ / "signed.pdf";
    ASSERT_EQ(signer().sign(damaged, file, "Signature1").exitCode, 0);
    ASSERT_EQ(signaturesOf(file), (Signatures{1, 1}));
    const std::string before = slurp(file);

    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"--level", "2"}, std::vector<std::string>{"--incremental", "--level", "2"}}) {
        std::vector<std::string> arguments = options;
        arguments.push_back(file.string());
        auto refused = runProgram(kWriter, arguments);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_NE(refused.err.find("cross-reference data is damaged"), std::string::npos) << refused.err;
        // A rewrite is offered only where no update alone was asked for.
        bool offered = options.front() != "--incremental";
        EXPECT_EQ(refused.err.find("--break-signatures") != std::string::npos, offered) << refused.err;
        EXPECT_EQ(slurp(file), before);
    }
    PDFSettingsInfo settings{};
    EXPECT_FALSE(KQPDFTagWrite(file.c_str(), &settings, false));
    EXPECT_EQ(slurp(file), before);

    auto broken = runProgram(kWriter, {"--break-signatures", "--level", "2", file.string()});
    EXPECT_EQ(broken.exitCode, 0) << broken.err;
    EXPECT_EQ(broken.err, "kqtagwrite: " + file.string() +
                              ": warning: the file was digitally signed; its signature no longer verifies\n");
    EXPECT_EQ(tagOf(file).settings.level, 2);
    EXPECT_EQ(qpdfCheck(file), 0);
}

// --incremental on an unsigned file refuses what it cannot build on, from the corpus, untouched.
TEST_F(SignedPdfRefusalTest, IncrementalWritesRefuseDamagedCorpusFilesUntouched) {
    for (const char* name : {"append-xref-loop.pdf", "no-startxref.pdf", "xref_command_missing.pdf"}) {
        fs::path file = dir_ / name;
        fs::copy_file(kData / name, file);
        const std::string before = slurp(file);
        auto refused = runProgram(kWriter, {"--incremental", "--level", "2", file.string()});
        EXPECT_EQ(refused.exitCode, 1) << name;
        EXPECT_NE(refused.err.find("cross-reference data is damaged"), std::string::npos) << refused.err;
        EXPECT_EQ(slurp(file), before) << name;
    }
}

}  // namespace
}  // namespace kq::pdf

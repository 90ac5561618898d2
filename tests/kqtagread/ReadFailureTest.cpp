/*
 * Checks what FileTagReader reports for files it cannot read and for files it can. The fixture
 * puts damaged, encrypted, misnamed and empty inputs into a scratch directory under chosen names,
 * since a file's extension decides how it is read. For each, the reader must give the unreadable
 * status, the expected reason and a row with nothing after the name. The second test reads the
 * examples where they lie and expects a tagged or untagged status with no failure.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>

#include "report/FileTagReader.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

const fs::path kData = KQ_TEST_DATA_DIR;
const fs::path kExamples = fs::path(KQ_SOURCE_DIR) / "examples";

// The `{}` is the end-of-stream iterator, so the whole file is taken as raw bytes. A file that
// cannot be opened gives an empty string.
std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each branch learns why it could not read a file where the failure happens, and kqtagread's own
// row stays what it always was: the name columns only.
class ReadFailureTest : public kq::test::ScratchDirTest {
protected:
    // The new name matters as much as the bytes: plain.txt copied as text.doc and again as
    // text.pdf makes two different cases.
    fs::path copy(const fs::path& from, const std::string& name) {
        fs::path to = dir_ / name;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
        return to;
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path to = dir_ / name;
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a reader opens it.
        std::ofstream(to, std::ios::binary) << bytes;
        return to;
    }
};

TEST_F(ReadFailureTest, EachBranchNamesWhyAFileCouldNotBeChecked) {
    std::string compound = bytesOf(kExamples / "letter.doc");
    compound[30] = 7;  // an impossible sector size in a compound file's header
    // The copies and writes run while the array is built, so the inputs exist before the loop
    // starts. The gone.* paths are only named and never created, which is what makes them
    // kVanished.
    struct Case {
        fs::path path;
        ReadFailure failure;
    } cases[] = {
        {copy(kData / "ooxml/truncated62886.docx", "cut.docx"), ReadFailure::kDamaged},
        {write("header.doc", compound), ReadFailure::kDamaged},
        {copy(kData / "misc/truncated.pdf", "cut.pdf"), ReadFailure::kDamaged},
        {copy(kData / "misc/truncated-header.jpg", "cut.jpg"), ReadFailure::kDamaged},
        {write("cut12.jpg", bytesOf(kData / "jpeg/dcmtk-extended12.jpg").substr(0, 500)), ReadFailure::kDamaged},
        {copy(kData / "jpeg/dcmtk-extended12.jpg", "extended12.jpg"), ReadFailure::kUnsupported},
        {copy(kData / "jpeg/dcmtk-progressive12.jpg", "progressive12.jpg"), ReadFailure::kUnsupported},
        {copy(kData / "jpeg/monkey12.jpg", "monkey12.jpg"), ReadFailure::kUnsupported},
        {copy(kData / "jpeg/dcmtk-lossless.jpg", "lossless.jpg"), ReadFailure::kUnsupported},
        {copy(kData / "jpeg/jpeg_lossless_sel1.jpg", "lossless16.jpg"), ReadFailure::kUnsupported},
        {copy(kData / "ooxml/protected_agile.docx", "agile.docx"), ReadFailure::kEncrypted},
        {copy(kData / "ole/password.xls", "password.xls"), ReadFailure::kEncrypted},
        {copy(kData / "ole/Password_Protected-hello.ppt", "hello.ppt"), ReadFailure::kEncrypted},
        {copy(kData / "ole/password_password_cryptoapi.doc", "rc4.doc"), ReadFailure::kEncrypted},
        {copy(kData / "pdf/libreoffice-writer-password.pdf", "password.pdf"), ReadFailure::kEncrypted},
        {copy(kData / "misc/plain.txt", "text.doc"), ReadFailure::kNotOfItsKind},
        {copy(kData / "misc/plain.txt", "text.docx"), ReadFailure::kNotOfItsKind},
        {copy(kData / "misc/plain.txt", "text.pdf"), ReadFailure::kNotOfItsKind},
        {copy(kData / "misc/plain.txt", "text.jpg"), ReadFailure::kNotOfItsKind},
        {copy(kExamples / "report-tagged.pdf", "pdf.jpg"), ReadFailure::kNotOfItsKind},
        {write("empty.xlsx", ""), ReadFailure::kNotOfItsKind},
        {dir_ / "gone.doc", ReadFailure::kVanished},
        {dir_ / "gone.docx", ReadFailure::kVanished},
        {dir_ / "gone.pdf", ReadFailure::kVanished},
        {dir_ / "gone.jpg", ReadFailure::kVanished},
    };
    for (const Case& c : cases) {
        report::FileTagReader reader(c.path);
        EXPECT_EQ(reader.status(), report::TagStatus::kUnreadable) << c.path;
        EXPECT_EQ(reader.failure(), c.failure) << c.path << ": " << readFailureText(reader.failure());
        std::string name = c.path.filename().string();
        // A row has fifteen columns. Directory and name are filled and quoted, and the commas
        // after them leave the other thirteen empty, whatever the reason for the failure. The
        // newline comes first because a row starts with its line break.
        EXPECT_EQ(reader.rowText(), "\n\"" + dir_.string() + "\",\"" + name + "\",,,,,,,,,,,,,") << c.path;
    }
}

TEST_F(ReadFailureTest, FilesThatWereReadAreTaggedOrUntagged) {
    struct Case {
        const char* name;
        report::TagStatus status;
    } cases[] = {
        {"letter.doc", report::TagStatus::kTagged},
        {"letter.docx", report::TagStatus::kTagged},
        {"photo-tagged.jpg", report::TagStatus::kTagged},
        {"report-tagged.pdf", report::TagStatus::kTagged},
        {"letter-untagged.docx", report::TagStatus::kUntagged},
        {"photo-untagged.jpg", report::TagStatus::kUntagged},
        {"report-untagged.pdf", report::TagStatus::kUntagged},
    };
    for (const Case& c : cases) {
        report::FileTagReader reader(kExamples / c.name);
        EXPECT_EQ(reader.status(), c.status) << c.name;
        // A missing tag is not a failure: untagged files must give kNone just as tagged ones do.
        EXPECT_EQ(reader.failure(), ReadFailure::kNone) << c.name;
    }
    // An untagged compound file that is not encrypted stays untagged.
    report::FileTagReader plain(copy(kData / "ole/lo-custom-props.xls", "plain.xls"));
    EXPECT_EQ(plain.status(), report::TagStatus::kUntagged) << readFailureText(plain.failure());
}

}  // namespace
}  // namespace kq

/*
 * Checks how a file is classified, with small files made on the spot and with a table of samples.
 * Content decides in most cases: entry names in a ZIP archive, stream names in a compound file, or
 * leading bytes. The file name matters in two cases, for a plain ZIP archive and for an encrypted
 * package whose entries can't be seen. Files that can't be recognised give None, while a compound
 * file locked by another writer raises an exception.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#include <zip.h>

#include "cfb/Storage.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "filetype/FileType.h"
#include "support/ScratchDir.h"

namespace kq::filetype {
namespace {

namespace fs = std::filesystem;

const fs::path kData = KQ_TEST_DATA_DIR;

// The helpers create files in dir_ and return the path. Using a name again replaces the earlier
// file.
class FileTypeTest : public test::ScratchDirTest {
protected:
    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = dir_ / name;
        // The stream is a temporary and closes at the end of this statement, so the bytes are in
        // the file before the path is returned. Binary mode keeps them as given, zero bytes
        // included.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    // A ZIP archive holding one small entry per name.
    fs::path zipWith(const std::string& name, const std::vector<std::string>& entries) {
        fs::path path = dir_ / name;
        int error = 0;
        zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        EXPECT_NE(archive, nullptr);
        // libzip reads the buffer when the archive is closed, not when the entry is added, so it
        // has to live until then. Being static, it does.
        static const char kContent[] = "<x/>";
        for (const std::string& entry : entries) {
            // The size leaves out the terminating zero, so each entry has 4 bytes. The last
            // argument, 0, tells libzip not to free the buffer.
            zip_source_t* source = zip_source_buffer(archive, kContent, sizeof kContent - 1, 0);
            EXPECT_GE(zip_file_add(archive, entry.c_str(), source, ZIP_FL_OVERWRITE), 0);
        }
        // The archive is written to disk by this call; before it, the path can't be classified.
        EXPECT_EQ(zip_close(archive), 0);
        return path;
    }

    // A compound file holding one small stream per name.
    fs::path compoundWith(const std::string& name, const std::vector<std::string>& streams) {
        fs::path path = dir_ / name;
        constexpr uint32_t kWrite = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;
        std::unique_ptr<cfb::Storage> root;
        EXPECT_EQ(cfb::createStorage(path, kWrite | cfb::STGM_CREATE, root), hr::S_OK);
        for (const std::string& stream : streams) {
            // Declared inside the loop, so each stream is released before the next one is created
            // and before the root is committed.
            std::unique_ptr<cfb::Stream> created;
            EXPECT_EQ(root->createStream(stream, kWrite | cfb::STGM_CREATE, created), hr::S_OK);
            std::size_t done = 0;
            EXPECT_EQ(created->write("data", 4, &done), hr::S_OK);
        }
        // The root is released when the function returns. Until then it holds the file
        // exclusively, and opening it for classification would be a sharing violation.
        EXPECT_EQ(root->commit(0), hr::S_OK);
        return path;
    }

    fs::path copyAs(const fs::path& source, const std::string& name) {
        fs::path path = dir_ / name;
        fs::copy_file(source, path, fs::copy_options::overwrite_existing);
        return path;
    }
};

TEST_F(FileTypeTest, PackagesByTheirEntries) {
    // The signature entry wins over the Word document entry, so a signed package is reported as
    // signed whatever kind it is.
    EXPECT_EQ(FileType(zipWith("signed.docx", {"word/document.xml", "_xmlsignatures/origin.sigs"})).type(),
              FileType::SignedPackage);
    EXPECT_EQ(FileType(zipWith("a.docx", {"word/document.xml"})).type(), FileType::WordPackage);
    // The extension plays no part once a known entry is found: this is a presentation despite its
    // name, and the next one a workbook.
    EXPECT_EQ(FileType(zipWith("a.bin", {"ppt/presentation.xml"})).type(), FileType::PowerPointPackage);
    EXPECT_EQ(FileType(zipWith("book.zip", {"xl/workbook.xml"})).type(), FileType::ExcelPackage);
    // Entry order in the archive does not matter; the test order does.
    EXPECT_EQ(FileType(zipWith("both.pptx", {"xl/workbook.xml", "word/document.xml"})).type(), FileType::WordPackage);
}

// The check looks for zip within the extension, in either case, so zipx counts. A name without a
// dot has no extension, and the letters in it don't help.
TEST_F(FileTypeTest, PlainZipNeedsZipInItsExtension) {
    std::vector<std::string> entries = {"readme.txt"};
    EXPECT_EQ(FileType(zipWith("data.ZIP", entries)).type(), FileType::ZipArchive);
    EXPECT_EQ(FileType(zipWith("data.zipx", entries)).type(), FileType::ZipArchive);
    EXPECT_EQ(FileType(zipWith("data.bin", entries)).type(), FileType::None);
    EXPECT_EQ(FileType(zipWith("zipdata", entries)).type(), FileType::None);
    // The extension and the leading bytes are right, but the file can't be opened as an archive,
    // so it isn't one.
    EXPECT_EQ(FileType(write("fake.zip", "PK\x03\x04 not really")).type(), FileType::None);
}

// An encrypted package is a compound file, and the entries that would tell its kind are encrypted.
// The extension stands in for them, in either case. One that belongs to no package kind, such as
// doc or bin, leaves the general code for encrypted packages.
TEST_F(FileTypeTest, EncryptedPackageByItsName) {
    fs::path encrypted = kData / "ooxml" / "protected_agile.docx";
    const std::map<std::string, int32_t> names = {
        {"report.DOCX", FileType::WordPackage},     {"report.dotm", FileType::WordPackage},
        {"deck.ppsx", FileType::PowerPointPackage}, {"deck.SLDM", FileType::PowerPointPackage},
        {"book.xlam", FileType::ExcelPackage},      {"report.bin", FileType::EncryptedPackage},
        {"report", FileType::EncryptedPackage},     {"report.doc", FileType::EncryptedPackage},
    };
    for (const auto& [name, code] : names) EXPECT_EQ(FileType(copyAs(encrypted, name)).type(), code) << name;
    // Two streams with these names are enough, even though their content is not a real encrypted
    // package.
    EXPECT_EQ(FileType(compoundWith("made.xlsx", {"EncryptionInfo", "EncryptedPackage"})).type(),
              FileType::ExcelPackage);
}

// The kinds are tried in a fixed order, PowerPoint, then Word, then Excel, and the first match
// wins. Each file is named doc, so a result of another kind can't come from the extension.
TEST_F(FileTypeTest, BinaryOfficeByItsStreams) {
    const std::vector<std::pair<std::vector<std::string>, int32_t>> cases = {
        {{"PP40"}, FileType::PowerPointBinary},
        {{"Header", "WordDocument"}, FileType::PowerPointBinary},  // PowerPoint 4.0 wins
        {{"PowerPoint Document", "WordDocument"}, FileType::PowerPointBinary},
        {{"WordDocument", "Workbook"}, FileType::WordBinary},
        {{"Workbook"}, FileType::ExcelBinary},
        {{"Book"}, FileType::ExcelBinary},
        {{"Contents"}, FileType::None},
        {{}, FileType::None},
    };
    int index = 0;
    for (const auto& [streams, code] : cases) {
        // The index is raised while the file name is built and printed afterwards, so the message
        // for file0.doc says 1.
        EXPECT_EQ(FileType(compoundWith("file" + std::to_string(index++) + ".doc", streams)).type(), code) << index;
    }
}

TEST_F(FileTypeTest, LeadingBytesTellPdfAndTiff) {
    // Strings with zero bytes are given an explicit length, or they would end at the first zero. A
    // TIFF file starts with its byte order and the number 42 in that order: 2A 00 after II, 00 2A
    // after MM. The fourth-to-last style of mismatch, MM with 2A 00, is therefore refused.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"%PDF-1.4\n", FileType::PdfDocument},
        {"%PDF", FileType::PdfDocument},
        {"%pdf-1.4\n", FileType::None},
        {"%PD", FileType::None},
        {std::string("II\x2A\0rest", 8), FileType::TiffImage},
        {std::string("MM\0\x2A", 4), FileType::TiffImage},
        {std::string("II\x2B\0", 4), FileType::None},  // BigTIFF
        {std::string("MM\x2A\0", 4), FileType::None},
        {"", FileType::None},
    };
    // The same file is rewritten for each case; its neutral name leaves the leading bytes as the
    // only clue.
    for (const auto& [bytes, code] : cases) EXPECT_EQ(FileType(write("lead.bin", bytes)).type(), code) << bytes;
}

// Neither a missing file nor a directory raises an exception, and the jpg extension of the missing
// one isn't taken as a hint.
TEST_F(FileTypeTest, MissingFileIsNone) {
    EXPECT_EQ(FileType(dir_ / "absent.jpg").type(), FileType::None);
    EXPECT_EQ(FileType(dir_).type(), FileType::None);
}

TEST_F(FileTypeTest, CompoundFileHeldByAnotherWriterIsASharingViolation) {
    fs::path path = compoundWith("held.doc", {"WordDocument"});
    std::unique_ptr<cfb::Storage> holder;
    ASSERT_EQ(cfb::openStorage(path, cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, holder), hr::S_OK);
    // The braces matter: with parentheses the statement would declare a variable named path
    // instead of constructing a FileType from it.
    EXPECT_THROW(FileType{path}, OLEStorageSharingException);
    // Once the holder is released, the same file is classified normally, so the exception came
    // from the lock and not from the content.
    holder.reset();
    EXPECT_EQ(FileType(path).type(), FileType::WordBinary);
}

TEST_F(FileTypeTest, SamplesAreClassified) {
    // Names are map keys, so a second entry for the same sample would be ignored without notice.
    // Several samples carry an extension that doesn't fit the expected code, such as Simple.xlsb
    // and missing-sos.jpg with None.
    const std::map<std::string, int32_t> expected = {
        {"jpeg/testorig.jpg", FileType::JpegImage},
        {"jpeg/progressive3.jpg", FileType::JpegImage},
        {"jpeg/pil_sample_cmyk.jpg", FileType::JpegImage},
        {"jpeg/truncated_jpeg.jpg", FileType::JpegImage},
        {"jpeg/missing-sos.jpg", FileType::None},
        {"jpeg/jpeg_lossless_sel1.jpg", FileType::None},
        {"jpeg/monkey12.jpg", FileType::None},
        {"misc/truncated-header.jpg", FileType::None},
        {"png/basn0g01.png", FileType::None},
        {"bmp/rgb24jpeg.bmp", FileType::None},
        {"ooxml/47737.xlsx", FileType::ExcelPackage},
        {"ooxml/Bug66988.docx", FileType::WordPackage},
        {"ooxml/bug65551.pptx", FileType::PowerPointPackage},
        {"ooxml/lo-custom-props.potx", FileType::PowerPointPackage},
        {"ooxml/lo-custom-props.xlsx", FileType::ExcelPackage},
        {"ooxml/word-mac2011-default.docx", FileType::WordPackage},
        {"ooxml/hello-world-signed.xlsx", FileType::SignedPackage},
        {"ooxml/protected_agile.docx", FileType::WordPackage},
        {"ooxml/Simple.xlsb", FileType::None},
        {"ooxml/invalid.xlsx", FileType::None},
        {"ooxml/truncated62886.docx", FileType::None},
        {"ole/SimpleMacro.doc", FileType::WordBinary},
        {"ole/Word6.doc", FileType::WordBinary},
        {"ole/lo-custom-props.xls", FileType::ExcelBinary},
        {"ole/testEXCEL_95.xls", FileType::ExcelBinary},
        {"ole/testEXCEL_4.xls", FileType::None},
        {"ole/only-zero-byte-streams.ole2", FileType::None},
        {"ole/BlockSize4096.zvi", FileType::None},
        {"misc/plain.zip", FileType::ZipArchive},
        {"misc/opc-core-props-only.zip", FileType::ZipArchive},
        {"misc/truncated.zip", FileType::None},
        {"misc/libreoffice.odt", FileType::None},
        {"misc/empty", FileType::None},
        {"misc/zero-length.docx", FileType::None},
        {"misc/plain.txt", FileType::None},
        {"misc/truncated.pdf", FileType::PdfDocument},
        {"pdf/minimal.pdf", FileType::PdfDocument},
        {"pdf/no-startxref.pdf", FileType::PdfDocument},
        {"tiff/minisblack-1c-16b.tiff", FileType::TiffImage},
        {"tiff/lab.tif", FileType::TiffImage},
        {"tiff/BigTIFF.tif", FileType::None},
        {"tiff/BigTIFFMotorola.tif", FileType::None},
    };
    // A mismatch is reported with the sample's name and the loop goes on, so one run lists each
    // sample whose code has changed.
    for (const auto& [name, code] : expected) EXPECT_EQ(FileType(kData / name).type(), code) << name;
}

}  // namespace
}  // namespace kq::filetype

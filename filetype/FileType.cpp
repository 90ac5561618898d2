/*
 * Tells a file's type by trying tests in a fixed order and stopping at the first that succeeds.
 * The entry names of a ZIP archive are tried first, then the stream names of a compound file, then
 * the JPEG header, a plain ZIP and the leading bytes. Each helper turns its own failures into a
 * negative answer, except binaryOfficeType, whose failures the constructor catches. The shared
 * InputFile is opened once and read by every test.
 */
#include "filetype/FileType.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "filetype/OLEStorage.h"
#include "filetype/OLEStream.h"
#include "filetype/OldVersion.h"
#include "image/JpegDecompressor.h"
#include "kinds/FileKinds.h"
#include "zip/LibzipArchive.h"

namespace kq::filetype {

namespace {

// Encryption hides the package's entries, so the name's extension is all that can tell the kinds
// apart. An extension of "xlsm" misses kWord and kPowerPoint, is found in kExcel and gives
// ExcelPackage; an unlisted one gives EncryptedPackage.
int32_t encryptedPackageType(const std::filesystem::path& path) {
    static constexpr std::array<std::string_view, 9> kPowerPoint = {"pptx", "pptm", "potx", "potm", "ppam",
                                                                    "ppsx", "ppsm", "sldx", "sldm"};
    static constexpr std::array<std::string_view, 4> kWord = {"docx", "docm", "dotx", "dotm"};
    static constexpr std::array<std::string_view, 5> kExcel = {"xlsx", "xlsm", "xltx", "xltm", "xlam"};
    std::string extension = kinds::lowerExtension(path.filename().string());
    auto in = [&](const auto& list) {
        for (std::string_view entry : list) {
            if (entry == extension) return true;
        }
        return false;
    };
    if (in(kWord)) return FileType::WordPackage;
    if (in(kPowerPoint)) return FileType::PowerPointPackage;
    if (in(kExcel)) return FileType::ExcelPackage;
    return FileType::EncryptedPackage;
}

int32_t packageType(const std::shared_ptr<const InputFile>& file) {
    // The order decides when several entries exist: a signed Word file holds both the signature
    // origin and "word/document.xml", and is reported as SignedPackage.
    static constexpr std::pair<const char*, int32_t> kEntries[] = {
        {"_xmlsignatures/origin.sigs", FileType::SignedPackage},
        {"word/document.xml", FileType::WordPackage},
        {"ppt/presentation.xml", FileType::PowerPointPackage},
        {"xl/workbook.xml", FileType::ExcelPackage},
    };
    try {
        zip::LibzipArchive archive(file);
        archive.open();
        for (auto [entry, code] : kEntries) {
            if (archive.hasEntry(entry)) return code;
        }
    } catch (...) {}
    // Reached both when the archive does not open and when it has none of the entries, so the
    // caller goes on to the other tests in either case.
    return FileType::None;
}

// The stream's presence is the whole test; its content is not read.
bool isEncryptedPackage(const OLEStorage& storage) {
    try {
        OLEStream stream;
        return stream.open(storage, "EncryptedPackage");
    } catch (...) {
        return false;
    }
}

int32_t binaryOfficeType(const OLEStorage& storage) {
    try {
        // The check answers by throwing, so the exception is the positive result here. Any other
        // exception leaves this function and is caught by the FileType constructor.
        OldVersion check(storage);
    } catch (const OldVersionException&) {
        return FileType::PowerPointBinary;
    }
    static constexpr std::pair<const char*, int32_t> kStreams[] = {
        {"PowerPoint Document", FileType::PowerPointBinary},
        {"WordDocument", FileType::WordBinary},
        {"Workbook", FileType::ExcelBinary},
        {"Book", FileType::ExcelBinary},
    };
    for (auto [name, code] : kStreams) {
        OLEStream stream;
        if (stream.open(storage, name)) return code;
    }
    return FileType::None;
}

bool hasJpegHeader(const std::shared_ptr<const InputFile>& file) {
    try {
        FileInputStream stream(file);
        image::JpegDecompressor decompressor(stream);
        int result = 0;
        jpeg_decompress_struct& info = decompressor.info();
        // The result counts only if guarded reports that the call ran through. Passing TRUE makes
        // libjpeg treat a file with tables but no image as an error.
        bool ok = decompressor.guarded([&] { result = jpeg_read_header(&info, TRUE); });
        return ok && result == JPEG_HEADER_OK;
    } catch (...) {
        return false;
    }
}

bool isZipArchive(const std::shared_ptr<const InputFile>& file) {
    // The name is tested before the archive is opened, so other files skip that work. A substring
    // is enough: "zipx" passes as well as "zip".
    if (kinds::lowerExtension(file->path().filename().string()).find("zip") == std::string::npos) return false;
    try {
        zip::LibzipArchive archive(file);
        archive.open();
        return true;
    } catch (...) {
        return false;
    }
}

// The first four bytes, or fewer when the file is shorter or cannot be read.
std::string leadingBytes(const InputFile& file) {
    char bytes[4];
    ssize_t got = file.readAt(0, bytes, sizeof bytes);
    // The string takes exactly the bytes read, without a terminator, so a three-byte file "%PD"
    // does not compare equal to "%PDF".
    return got > 0 ? std::string(bytes, static_cast<std::size_t>(got)) : std::string();
}

}  // namespace

FileType::FileType(const std::filesystem::path& path) {
    std::shared_ptr<const InputFile> file;
    try {
        file = std::make_shared<InputFile>(path);
    } catch (...) {
        return;
    }
    // Outside the try block, so that the sharing exception of the other constructor reaches the
    // caller.
    type_ = FileType(file).type();
}

FileType::FileType(const std::shared_ptr<const InputFile>& file) {
    type_ = packageType(file);
    if (type_ != None) return;

    // A compound file stays open, denying writers, while the byte tests read it.
    std::unique_ptr<OLEStorage> storage = std::make_unique<OLEStorage>();
    try {
        storage->open(*file);
    } catch (const OLEStorageSharingException&) {
        // A file held by another process has an unknown type, which must not be reported as None.
        throw;
    } catch (...) {
        // The null pointer marks the file as no compound file and sends it straight to the byte
        // tests.
        storage.reset();
    }
    if (storage) {
        if (isEncryptedPackage(*storage)) {
            type_ = encryptedPackageType(file->path());
            return;
        }
        try {
            type_ = binaryOfficeType(*storage);
        } catch (...) {
            // A failure while looking at the streams is no verdict: the byte tests still get their
            // turn.
            type_ = None;
        }
        if (type_ != None) return;
    }

    if (hasJpegHeader(file)) {
        type_ = JpegImage;
    } else if (isZipArchive(file)) {
        type_ = ZipArchive;
    } else {
        std::string lead = leadingBytes(*file);
        if (lead == "%PDF") {
            type_ = PdfDocument;
        } else if (lead == std::string("II\x2A\0", 4) || lead == std::string("MM\0\x2A", 4)) {
            // The TIFF signatures contain a zero byte, so their strings are built with an explicit
            // length of 4. Without it "MM\0\x2A" would end after two characters and never match.
            type_ = TiffImage;
        }
    }
}

}  // namespace kq::filetype

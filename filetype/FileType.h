#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/InputFile.h"

namespace kq::filetype {

// What a file is, told by its content. The code is fixed by the constructor.
class FileType {
public:
    enum Code : int32_t {
        None = 0,
        PowerPointBinary = 1,   // compound file: "PowerPoint Document", or PowerPoint 4.0
        WordBinary = 2,         // compound file: "WordDocument"
        ExcelBinary = 3,        // compound file: "Workbook" or "Book"
        PowerPointPackage = 4,  // ZIP with "ppt/presentation.xml", or encrypted with a PowerPoint name
        WordPackage = 5,        // ZIP with "word/document.xml", or encrypted with a Word name
        ExcelPackage = 6,       // ZIP with "xl/workbook.xml", or encrypted with an Excel name
        JpegImage = 7,          // the JPEG library reads a valid header
        ZipArchive = 8,         // opens as a ZIP and the name's extension contains "zip"
        PdfDocument = 9,        // begins with "%PDF"
        EncryptedPackage = 10,  // compound file with "EncryptedPackage", name of no known kind
        SignedPackage = 11,     // ZIP with "_xmlsignatures/origin.sigs"
        TiffImage = 12,         // classic TIFF header, either byte order
    };

    // Runs the tests in order until one succeeds. Only OLEStorageSharingException (the file is
    // held by another process, seen when opening it as a compound file) escapes; every other
    // failure just makes its test fail, so a missing file is None, and so is anything that
    // InputFile refuses to open.
    explicit FileType(const std::filesystem::path& path);
    // Every test reads the one open file.
    explicit FileType(const std::shared_ptr<const InputFile>& file);
    virtual ~FileType() = default;

    int32_t type() const { return type_; }

private:
    int32_t type_ = None;
};

}  // namespace kq::filetype

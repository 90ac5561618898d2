#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/Failure.h"
#include "common/InputFile.h"
#include "common/ReadFailure.h"
#include "image/DecoderTable.h"
#include "kinds/FileKinds.h"

namespace kq {

class Exception;

namespace image {
class PixelBudget;
class TagPayload;
}  // namespace image

}  // namespace kq

namespace kq::report {

// How a caller other than kqtagread may have images read.
struct ImageReading {
    bool headerOnly = false;  // JPEG and PNG tags from the header segments or chunks, no decoding
    bool png = false;         // a kPng file has a row
    // Shared by the readers of several threads: decoded images take their memory from it.
    image::PixelBudget* pixelBudget = nullptr;
    // The loaders of a PNG that is decoded (a row with png, not headerOnly); a JPEG's tag is the
    // tag reader's verdict, which needs none.
    const image::DecoderTable* decoders = &image::decoders::kNone;
};

// The kind of the last path component as the platform splits paths, by the table of kinds
// (kinds/FileKinds.h); PNG, which kqtagread has no row for, is never told.
kinds::ExtensionKind extensionKind(const std::filesystem::path& path);

// What a row says of its file, for the reports that tell more than kqtagread's columns do.
enum class TagStatus {
    kTagged,      // "Optimized" is Y
    kUntagged,    // the file was read and holds no tag (or an image tag without the optimized bit)
    kUnreadable,  // the file could not be checked; failure() says why
};

// Turns one file into one report row. All reading happens in the constructor, and no failure
// escapes it: a failure shows as "<error>" or as empty columns. A file of a kind with a branch is
// opened once, as an InputFile, and every reader of the branch reads that; what InputFile
// refuses (a FIFO, a device, a kernel file) gets the row of a file that is not there.
class FileTagReader {
public:
    explicit FileTagReader(const std::filesystem::path& path);
    // With the kind already told (kPng included) and the image reading chosen.
    FileTagReader(std::filesystem::path path, kinds::ExtensionKind kind, ImageReading images);
    // Reads the file the caller opened; null when it could not be opened, which leaves only the
    // name columns.
    FileTagReader(std::filesystem::path path, std::shared_ptr<const InputFile> file, kinds::ExtensionKind kind,
                  ImageReading images);
    virtual ~FileTagReader();
    FileTagReader(const FileTagReader&) = delete;
    FileTagReader& operator=(const FileTagReader&) = delete;

    std::string rowText() const;
    const std::map<int, std::string>& values() const { return values_; }
    // What the reader could not do for a reason that lies outside the file and that its user
    // should hear of (no temporary file could be made), `what` always said; empty for most files.
    const std::vector<Failure>& problems() const { return problems_; }
    // Never shown by kqtagread; its row is the same either way.
    TagStatus status() const;
    ReadFailure failure() const { return failure_; }

    // The Directory and Name columns of the row of `path`, as every row gives them.
    static std::map<int, std::string> nameColumns(const std::filesystem::path& path);
    static std::string numberText(int32_t value);
    static std::string switchText(bool value);
    static std::string versionText(int32_t major, int32_t minor, int32_t build, bool server, bool pdf);

private:
    FileTagReader(std::filesystem::path path, kinds::ExtensionKind kind, ImageReading images,
                  std::shared_ptr<const InputFile> file, bool fileGiven);
    // The file, opened on first use unless the caller gave it; null when it cannot be opened.
    const std::shared_ptr<const InputFile>& file();
    // Keeps, for problems(), that a temporary file could not be made.
    void noteTemporaryFileFailure(const Exception& failure);
    void writeNameColumns();
    void writeCurrentSize();
    void readOffice();
    void readJpeg();
    void readPng();
    void writeImageTag(const image::TagPayload& payload);
    void readPdf();
    // In a branch's catch-all: the reason the branch ended.
    void absorbFailure() noexcept;

    std::filesystem::path path_;
    std::shared_ptr<const InputFile> file_;
    bool fileTried_ = false;
    std::map<int, std::string> values_;
    std::vector<Failure> problems_;
    ReadFailure failure_ = ReadFailure::kNone;
    ImageReading images_;
    // Held until the reader goes: the Office road's libraries, once it was taken.
    std::shared_ptr<void> officeLibraryUse_;
};

}  // namespace kq::report

#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kq {

class PixelBudget;
class TagPayload;

// Kinds of container told by a file name's extension.
enum class ExtensionKind : int {
    kUnknown = 0,
    kPowerPoint = 1,
    kWord = 2,
    kExcel = 3,
    kJpeg = 4,
    kZip = 5,
    kPdf = 6,
    kTiff = 7,
    kPng = 8,  // never from the extension table: only a caller that asks for PNG rows uses it
};

// How a caller other than kqtagread may have images read.
struct ImageReading {
    bool headerOnly = false;  // JPEG and PNG tags from the header segments or chunks, no decoding
    bool png = false;         // a kPng file has a row
    // Shared by the readers of several threads: decoded images take their memory from it.
    PixelBudget* pixelBudget = nullptr;
};

// The extension from the last "." of the last path component, lower-cased (ASCII) and looked up.
ExtensionKind extensionKind(const std::filesystem::path& path);
// The same for a path held as text, without building a std::filesystem::path.
ExtensionKind extensionKindOfPath(std::string_view path);

// Turns one file into one report row. All reading happens in the constructor, and no failure
// escapes it: a failure shows as "<error>" or as empty columns.
class FileTagReader {
public:
    explicit FileTagReader(const std::filesystem::path& path);
    // With the kind already told (kPng included) and the image reading chosen.
    FileTagReader(std::filesystem::path path, ExtensionKind kind, ImageReading images);
    virtual ~FileTagReader();
    FileTagReader(const FileTagReader&) = delete;
    FileTagReader& operator=(const FileTagReader&) = delete;

    std::string rowText() const;
    const std::map<int, std::string>& values() const { return values_; }

    static std::string numberText(int32_t value);
    static std::string switchText(bool value);
    static std::string versionText(int32_t major, int32_t minor, int32_t build, bool server, bool pdf);

private:
    void writeNameColumns();
    void writeCurrentSize();
    void readOffice();
    void readJpeg();
    void readPng();
    void writeImageTag(const TagPayload& payload);
    void readPdf();

    std::filesystem::path path_;
    std::map<int, std::string> values_;
    ImageReading images_;
    // Held until the reader goes: the Office road's libraries, once it was taken.
    std::shared_ptr<void> officeLibraryUse_;
};

}  // namespace kq

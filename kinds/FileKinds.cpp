/*
 * Maps file names to kinds and kinds to their properties, all from one constant table. A path is
 * cut to its last component, its extension is lower-cased, and the first row listing that
 * extension gives the kind. The property queries go the other way, through rowOf(), and answer
 * false or empty for a kind without a row.
 */
#include "kinds/FileKinds.h"

#include <array>

namespace kq::kinds {

namespace {

// The table's rows hold spans over these arrays, so the arrays need static storage. Entries must
// be lower case and without the dot, because kindOfPath() compares them exactly with a lower-cased
// extension.
constexpr std::array<std::string_view, 6> kWord = {"doc", "docm", "docx", "dot", "dotm", "dotx"};
constexpr std::array<std::string_view, 6> kExcel = {"xls", "xlsm", "xlsx", "xlt", "xltm", "xltx"};
constexpr std::array<std::string_view, 9> kPowerPoint = {"pot",  "potm", "potx", "pps", "ppsm",
                                                         "ppsx", "ppt",  "pptm", "pptx"};
constexpr std::array<std::string_view, 6> kJpeg = {"jfi", "jfif", "jif", "jpe", "jpeg", "jpg"};
constexpr std::array<std::string_view, 1> kPdf = {"pdf"};
constexpr std::array<std::string_view, 1> kPng = {"png"};
constexpr std::array<std::string_view, 2> kTiff = {"tif", "tiff"};
constexpr std::array<std::string_view, 1> kZip = {"zip"};

// To add a kind: a row here, its branch in the reader and, if its tag can be written, its writer.
constexpr std::array kTable = {
    // kind, extensions, jsonl name, office, image tag, has a row, on request, reader, writer
    KindRow{ExtensionKind::kWord, kWord, "word", true, false, true, false, Reader::kOffice, Writer::kOffice},
    KindRow{ExtensionKind::kExcel, kExcel, "excel", true, false, true, false, Reader::kOffice, Writer::kOffice},
    KindRow{ExtensionKind::kPowerPoint, kPowerPoint, "powerpoint", true, false, true, false, Reader::kOffice,
            Writer::kOffice},
    KindRow{ExtensionKind::kJpeg, kJpeg, "jpeg", false, true, true, false, Reader::kJpeg, Writer::kJpeg},
    KindRow{ExtensionKind::kPdf, kPdf, "pdf", false, false, true, false, Reader::kPdf, Writer::kPdf},
    KindRow{ExtensionKind::kPng, kPng, "png", false, true, true, true, Reader::kPng, Writer::kPng},
    KindRow{ExtensionKind::kTiff, kTiff, "tiff", false, false, false, false, Reader::kNone, Writer::kNone},
    KindRow{ExtensionKind::kZip, kZip, "zip", false, false, false, false, Reader::kNone, Writer::kNone},
};

}  // namespace

std::span<const KindRow> table() { return kTable; }

const KindRow* rowOf(ExtensionKind kind) {
    for (const KindRow& row : kTable) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

// "Photo.JPG" gives "jpg" and "a.tar.gz" gives "gz". A name ending in a dot gives an empty string,
// just as one without a dot does.
std::string lowerExtension(std::string_view name) {
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    for (char& c : extension) {
        // Only ASCII letters change, whatever the locale; the bytes of UTF-8 characters beyond
        // ASCII pass through untouched.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

ExtensionKind kindOfPath(std::string_view path, bool onRequest) {
    // Directories are cut off first, so that a dot in one is not taken for the start of the
    // extension: "v1.2/readme" has none and is kUnknown.
    std::size_t slash = path.find_last_of('/');
    std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    std::string extension = lowerExtension(name);
    if (extension.empty()) return ExtensionKind::kUnknown;
    for (const KindRow& row : kTable) {
        // Without onRequest, "a.png" ends as kUnknown, although rowOf(kPng) still finds its row.
        if (row.onRequest && !onRequest) continue;
        for (std::string_view entry : row.extensions) {
            if (entry == extension) return row.kind;
        }
    }
    return ExtensionKind::kUnknown;
}

bool isOffice(ExtensionKind kind) {
    const KindRow* row = rowOf(kind);
    return row != nullptr && row->office;
}

bool hasImageTag(ExtensionKind kind) {
    const KindRow* row = rowOf(kind);
    return row != nullptr && row->imageTag;
}

bool hasRow(ExtensionKind kind) {
    const KindRow* row = rowOf(kind);
    return row != nullptr && row->hasRow;
}

std::string_view jsonlName(ExtensionKind kind) {
    const KindRow* row = rowOf(kind);
    // The view points at a string literal, so callers may keep it.
    return row != nullptr ? row->jsonlName : std::string_view{};
}

}  // namespace kq::kinds

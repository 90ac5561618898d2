#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kq::kinds {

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
    kPng = 8,
};

// Which of the reader's branches reads a kind, and which writer writes its tag.
enum class Reader { kNone, kOffice, kJpeg, kPdf, kPng };
enum class Writer { kNone, kOffice, kPdf, kJpeg, kPng };

// One row per kind: everything the programs decide by a file's name.
struct KindRow {
    ExtensionKind kind;
    std::span<const std::string_view> extensions;  // lower case, without the "."
    std::string_view jsonlName;                    // the kind's name in kqtagscan's jsonl rows
    bool office;                                   // a compound file or an OOXML package
    bool imageTag;                                 // its tag is the image tag: --optimized, --jpeg-quality
    bool hasRow;                                   // kqtagscan gives it a row
    bool onRequest;                                // only when asked for (kqtagscan --png); kqtagread never
    Reader reader;
    Writer writer;
};

std::span<const KindRow> table();
// The row of a kind; null for kUnknown.
const KindRow* rowOf(ExtensionKind kind);

// The text after the last "." of a file name, lower-cased (ASCII); empty when there is none.
std::string lowerExtension(std::string_view name);

// The kind of a path held as text by the extension of its last component (after the last "/");
// a kind asked for only on request counts only with `onRequest`.
ExtensionKind kindOfPath(std::string_view path, bool onRequest = false);

bool isOffice(ExtensionKind kind);
bool hasImageTag(ExtensionKind kind);
bool hasRow(ExtensionKind kind);
std::string_view jsonlName(ExtensionKind kind);

}  // namespace kq::kinds

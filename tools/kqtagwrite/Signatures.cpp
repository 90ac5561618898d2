#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "common/InputFile.h"
#include "filetag/FileTagOLE.h"
#include "kqpdf/PdfSignature.h"
#include "tools/kqtagwrite/TagWriters.h"
#include "zip/LibzipArchive.h"

namespace kq::tagwrite {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// A package's signatures are parts under _xmlsignatures/ (the OPC digital signature origin and
// its signature parts).
bool packageIsSigned(const std::shared_ptr<const InputFile>& file) {
    LibzipArchive archive(file);
    archive.open();
    std::vector<std::string> names;
    archive.listEntries(names);
    for (const std::string& name : names) {
        if (startsWithIgnoringCase(name, "_xmlsignatures/")) return true;
    }
    return false;
}

// A compound-file document keeps its signature in the \005DigitalSignature stream or, as newer
// Office writes it, in the _xmlsignatures or _signatures storage.
bool compoundFileIsSigned(const InputFile& file) {
    std::unique_ptr<cfb::Storage> root;
    if (hr::failed(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root)) || !root) return false;
    std::unique_ptr<cfb::Stream> stream;
    if (hr::succeeded(root->openStream("\x05"
                                       "DigitalSignature",
                                       cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream))) {
        return true;
    }
    for (const char* name : {"_xmlsignatures", "_signatures"}) {
        std::unique_ptr<cfb::Storage> storage;
        if (hr::succeeded(root->openStorage(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, storage))) return true;
    }
    return false;
}

}  // namespace

bool isDigitallySigned(const std::shared_ptr<const InputFile>& file) {
    try {
        // The file is the one the write reads: a regular file, opened once, read no further than
        // its size.
        if (isPdfDocument(file->path())) return pdfHoldsSignature(*file);
        if (!isOfficeDocument(file->path())) return false;
        return FileTagOLE::recognises(*file) ? compoundFileIsSigned(*file) : packageIsSigned(file);
    } catch (...) {
        // A file that does not read is refused by the write itself.
        return false;
    }
}

}  // namespace kq::tagwrite

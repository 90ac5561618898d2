// A tag written into a fuzzed PDF: either the write fails and the file keeps every byte, or the
// tag reads back as written, records the file's size, and qpdf still opens the file with every
// page it had.
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "fuzz/WriteFuzzSupport.h"
#include "kqpdf/kqpdftag/kqpdftag.h"

namespace {

std::optional<std::size_t> pageCount(const std::filesystem::path& path) {
    try {
        QPDF pdf;
        pdf.setSuppressWarnings(true);
        pdf.processFile(path.c_str(), "");
        return QPDFPageDocumentHelper(pdf).getAllPages().size();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::PrivateFolder folder;
    if (!folder.ok()) return 0;
    const std::filesystem::path document = folder.path() / "fuzz.pdf";
    if (!kq::fuzz::writeBytes(document, data, size)) return 0;
    const std::string before = kq::fuzz::fileBytes(document);

    PDFSettingsInfo settings{9, 4242, true, false, true};
    if (!KQPDFTagWrite(document.c_str(), &settings, true)) {
        KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");
        KQ_WRITE_PROMISE(kq::fuzz::fileBytes(document) == before, "a failed write leaves every byte");
        return 0;
    }
    KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");

    PDFSettingsInfo read{};
    PDFVersionInfo version{};
    int64_t recordedSize = -1;
    KQ_WRITE_PROMISE(KQPDFTagRead(document.c_str(), &read, &recordedSize, &version), "the tag reads back");
    KQ_WRITE_PROMISE(read.level == settings.level && read.amount == settings.amount &&
                         read.allowJPEG == settings.allowJPEG && read.allowResizing == settings.allowResizing &&
                         read.deletePieceInfo == settings.deletePieceInfo,
                     "the settings read back");
    KQ_WRITE_PROMISE(version.major == 7 && version.minor == 9 && version.build == 9 && version.server,
                     "the version reads back");
    std::error_code ec;
    KQ_WRITE_PROMISE(recordedSize == static_cast<int64_t>(std::filesystem::file_size(document, ec)) && !ec,
                     "the recorded size is the file's size");

    // The write opens what qpdf opens (with repair), so the pages it kept must be the pages qpdf saw.
    const std::string after = kq::fuzz::fileBytes(document);
    kq::fuzz::writeBytes(folder.path() / "before.pdf", reinterpret_cast<const uint8_t*>(before.data()), before.size());
    std::optional<std::size_t> pagesBefore = pageCount(folder.path() / "before.pdf");
    std::optional<std::size_t> pagesAfter = pageCount(document);
    KQ_WRITE_PROMISE(pagesAfter && (!pagesBefore || *pagesBefore == *pagesAfter), "qpdf opens it with every page");
    return 0;
}

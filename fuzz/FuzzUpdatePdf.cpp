// A tag written into a fuzzed PDF as an incremental update: either the update is refused and the
// file keeps every byte, or every byte it had is still its first bytes, the tag reads back as
// written, and it records the file's size.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/WriteFuzzSupport.h"
#include "kqpdf/TagInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kq::fuzz::PrivateFolder folder;
    if (!folder.ok()) return 0;
    const std::filesystem::path document = folder.path() / "fuzz.pdf";
    if (!kq::fuzz::writeBytes(document, data, size)) return 0;
    const std::string before = kq::fuzz::fileBytes(document);

    PDFSettingsInfo settings{9, 4242, true, false, true};
    int passes = 0;
    if (!kq::pdf::tag::writeTag(document, settings, true, passes, nullptr, kq::pdf::tag::WriteStrategy::kIncremental)) {
        KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");
        KQ_WRITE_PROMISE(kq::fuzz::fileBytes(document) == before, "a refused update leaves every byte");
        return 0;
    }
    KQ_WRITE_PROMISE(folder.holdsOnly(document), "nothing but the document is left in its folder");
    const std::string after = kq::fuzz::fileBytes(document);
    KQ_WRITE_PROMISE(after.size() > before.size() && after.compare(0, before.size(), before) == 0,
                     "the update keeps every byte of the original");

    PDFSettingsInfo read{};
    PDFVersionInfo version{};
    int64_t recordedSize = -1;
    KQ_WRITE_PROMISE(kq::pdf::tag::readTag(document, read, recordedSize, version), "the tag reads back");
    KQ_WRITE_PROMISE(read.level == settings.level && read.amount == settings.amount &&
                         read.allowJPEG == settings.allowJPEG && read.allowResizing == settings.allowResizing &&
                         read.deletePieceInfo == settings.deletePieceInfo && version.server,
                     "the settings and the edition read back");
    KQ_WRITE_PROMISE(recordedSize == static_cast<int64_t>(after.size()), "the recorded size is the file's size");
    return 0;
}

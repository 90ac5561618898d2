/*
 * Both Office writers go through one helper and differ only in the size they hand it; the PDF
 * writer calls the PDF library directly.
 */
#include "support/TagWrites.h"

#include <cstdint>
#include <optional>

#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "kqpdf/TagInterface.h"

namespace kq::test {

namespace {

// Has no false result: a failure can leave here only as an exception.
bool writeOfficeTag(const std::filesystem::path& file, std::optional<int64_t> lastOptimizedSize) {
    // Declared before the tag, so it is destroyed after it.
    filetag::XmlPlatformUse xml;
    auto tag = filetag::createFileTag(file);
    tag->setVersion({8, 1, 2, true});
    if (lastOptimizedSize) tag->setLastOptimizedSize({*lastOptimizedSize});
    tag->write();
    return true;
}

}  // namespace

bool writeOfficeTag(const std::filesystem::path& file) { return writeOfficeTag(file, std::nullopt); }
bool writeOfficeTagWithSize(const std::filesystem::path& file) { return writeOfficeTag(file, 123456); }

bool writePdfTag(const std::filesystem::path& file) {
    // The braces value-initialize the settings, so no field is left indeterminate.
    PDFSettingsInfo settings{};
    settings.allowJPEG = true;
    int passes = 0;
    return pdf::tag::writeTag(file, settings, true, passes);
}

}  // namespace kq::test

/*
 * Opens the tag in process and ties one use of the XML library to the OfficeTag it returns.
 */
#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "report/OfficeTagSource.h"

namespace kq::report {

OfficeTag openOfficeTag(const std::shared_ptr<const InputFile>& file) {
    OfficeTag opened;
    filetag::XmlPlatform::acquire();
    // The deleter runs for a null pointer too, so the use also ends when createFileTag throws.
    opened.libraryUse = std::shared_ptr<void>(nullptr, [](void*) { filetag::XmlPlatform::release(); });
    opened.tag = filetag::createFileTag(file);
    return opened;
}

}  // namespace kq::report

/*
 * Opens a tag with the XML platform acquired first; the returned handle's deleter releases it,
 * null pointer or not.
 */
#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "tools/kqtagread/OfficeTagSource.h"

namespace kq {

OfficeTag openOfficeTag(const std::filesystem::path& path) {
    OfficeTag opened;
    XmlPlatform::acquire();
    opened.libraryUse = std::shared_ptr<void>(nullptr, [](void*) { XmlPlatform::release(); });
    opened.tag = CreateFileTag(path);
    return opened;
}

}  // namespace kq

#include "filetag/CreateFileTag.h"
#include "filetag/XmlPlatform.h"
#include "report/OfficeTagSource.h"

namespace kq {

OfficeTag openOfficeTag(const std::shared_ptr<const InputFile>& file) {
    OfficeTag opened;
    XmlPlatform::acquire();
    opened.libraryUse = std::shared_ptr<void>(nullptr, [](void*) { XmlPlatform::release(); });
    opened.tag = createFileTag(file);
    return opened;
}

}  // namespace kq

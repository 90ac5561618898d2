#include "filetag/CreateFileTag.h"

#include "filetag/FileTagOOXML.h"

namespace kq {

std::shared_ptr<IFileTag> CreateFileTag(const std::filesystem::path& path) {
    // The one place that tells the containers apart. Only packages have an accessor so far, so
    // every Office document is taken as one; anything else fails to open as a ZIP archive.
    return std::make_shared<FileTagOOXML>(path);
}

}  // namespace kq

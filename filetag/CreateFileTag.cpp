#include "filetag/CreateFileTag.h"

#include "filetag/FileTagOLE.h"
#include "filetag/FileTagOOXML.h"

namespace kq::filetag {

std::shared_ptr<IFileTag> createFileTag(const std::filesystem::path& path) {
    // Whatever opens as a compound file is an OLE document; anything else is taken for a
    // package, and fails to open if it is not one.
    if (FileTagOLE::recognises(path)) return std::make_shared<FileTagOLE>(path);
    return std::make_shared<FileTagOOXML>(path);
}

std::shared_ptr<IFileTag> createFileTag(const std::shared_ptr<const InputFile>& file) {
    if (FileTagOLE::recognises(*file)) return std::make_shared<FileTagOLE>(file);
    return std::make_shared<FileTagOOXML>(file);
}

}  // namespace kq::filetag

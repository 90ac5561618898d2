#include "filetag/CreateFileTag.h"

#include "cfb/Storage.h"
#include "common/HResult.h"
#include "filetag/FileTagOLE.h"
#include "filetag/FileTagOOXML.h"

namespace kq {

std::shared_ptr<IFileTag> CreateFileTag(const std::filesystem::path& path) {
    // The one place that tells the containers apart: whatever opens as a compound file is an OLE
    // document; anything else is taken for a package, and fails to open if it is not one. The
    // test only reads, so read-only documents are recognised too.
    {
        std::unique_ptr<cfb::Storage> storage;
        if (hr::succeeded(cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage)) && storage) {
            return std::make_shared<FileTagOLE>(path);
        }
    }
    return std::make_shared<FileTagOOXML>(path);
}

}  // namespace kq

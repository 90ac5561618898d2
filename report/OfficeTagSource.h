#pragma once

#include <filesystem>
#include <memory>

#include "common/InputFile.h"
#include "filetag/IFileTag.h"

namespace kq::report {

// An Office document's tag accessor, with whatever must stay alive while it is used (the XML
// library's use count). Each program links one way of getting it: in process (OfficeTagDirect,
// for kqtagscan and the tests), or with the package road loaded from a module the first time a
// package is met (kqtagread, which runs once per file and would otherwise load the XML library
// and its dozens of dependencies for every JPEG and PDF too).
struct OfficeTag {
    std::shared_ptr<void> libraryUse;
    std::shared_ptr<filetag::IFileTag> tag;
};

// Null tag when the document is neither; throws on failure.
OfficeTag openOfficeTag(const std::shared_ptr<const InputFile>& file);

}  // namespace kq::report

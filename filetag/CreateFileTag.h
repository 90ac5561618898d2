#pragma once

#include <filesystem>
#include <memory>

#include "common/InputFile.h"
#include "filetag/IFileTag.h"

namespace kq::filetag {

// The tag accessor for an Office document, chosen by its container. The caller has already
// decided by the name that the path is an Office document. Opens nothing itself beyond what
// telling the container apart needs, and never throws except for lack of memory.
std::shared_ptr<IFileTag> createFileTag(const std::filesystem::path& path);
// The same for a file the caller opened: every read goes through it.
std::shared_ptr<IFileTag> createFileTag(const std::shared_ptr<const InputFile>& file);

}  // namespace kq::filetag

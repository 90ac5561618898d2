#pragma once

#include <filesystem>
#include <memory>

#include "filetag/IFileTag.h"

namespace kq {

// The tag accessor for an Office document, chosen by its container. The caller has already
// decided by the name that the path is an Office document. Opens nothing itself beyond what
// telling the container apart needs, and never throws except for lack of memory.
std::shared_ptr<IFileTag> CreateFileTag(const std::filesystem::path& path);

}  // namespace kq

/*
 * Converts by copying the path's native bytes unchanged, without checking or re-encoding them.
 */
#include "common/PathText.h"

namespace kq {

std::string pathText(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path pathFromText(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace kq

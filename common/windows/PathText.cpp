/*
 * Converts native paths to UTF-8 text and back.
 */
#include "common/PathText.h"

#include "common/windows/Win32Files.h"

namespace kq {

std::string pathText(const std::filesystem::path& path) { return win32::narrow(path.native()); }

// Widened first, as path would read plain char text in the system's code page.
std::filesystem::path pathFromText(std::string_view text) { return std::filesystem::path(win32::widen(text)); }

}  // namespace kq

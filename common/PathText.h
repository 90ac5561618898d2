#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kq {

// A path as the text the programs print and compare: its own bytes on POSIX, UTF-8 of its
// UTF-16 name on Windows.
std::string pathText(const std::filesystem::path& path);

// The path that a text of pathText's form names.
std::filesystem::path pathFromText(std::string_view text);

}  // namespace kq

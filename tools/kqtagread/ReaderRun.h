#pragma once

#include <filesystem>
#include <vector>

namespace kq::report {

// One run of kqtagread over its arguments (the program's name left out): the usage text, the
// header, or the row of the one file, on standard output; what cut a row short on standard
// error. Never throws.
void runReader(const std::vector<std::filesystem::path>& arguments) noexcept;

}  // namespace kq::report

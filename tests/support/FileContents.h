#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kq::test {

// A file's bytes, empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace kq::test

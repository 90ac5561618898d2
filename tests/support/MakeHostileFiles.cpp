// Writes the hostile files into a folder: hostile_files --seeds|--costs DIR. The fuzz seeds in
// tests/data/hostile were made with --seeds; the cost tests and bench/hostile-cost use --costs.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/HostileFiles.h"

int main(int argc, char** argv) {
    const std::string set = argc == 3 ? argv[1] : "";
    if (set != "--seeds" && set != "--costs") {
        std::fprintf(stderr, "usage: hostile_files --seeds|--costs DIR\n");
        return 2;
    }
    std::filesystem::path folder = argv[2];
    std::filesystem::create_directories(folder);
    auto files = set == "--seeds" ? kq::testing::hostile::seedFiles() : kq::testing::hostile::costFiles();
    for (const auto& file : files) {
        std::ofstream out(folder / file.name, std::ios::binary | std::ios::trunc);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "hostile_files: cannot write %s\n", (folder / file.name).c_str());
            return 1;
        }
    }
    return 0;
}

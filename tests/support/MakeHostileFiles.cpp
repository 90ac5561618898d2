// Writes the hostile files into a folder: hostile_files --seeds|--costs DIR. With --seeds each
// goes into a subfolder named after the fuzz target that reads its kind (tests/data/hostile was
// made so); the cost tests use --costs, which writes them side by side.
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
    auto files = set == "--seeds" ? kq::test::hostile::seedFiles() : kq::test::hostile::costFiles();
    for (const auto& file : files) {
        std::filesystem::path path = folder / file.name;
        if (set == "--seeds") {
            std::string extension = std::filesystem::path(file.name).extension().string();
            std::string target = extension == ".docx"  ? "report_ooxml"
                                 : extension == ".jpg" ? "report_jpeg"
                                                       : "report_pdf";
            std::filesystem::create_directories(folder / target);
            path = folder / target / file.name;
        }
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(file.bytes.data(), static_cast<std::streamsize>(file.bytes.size()));
        if (!out) {
            std::fprintf(stderr, "hostile_files: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}

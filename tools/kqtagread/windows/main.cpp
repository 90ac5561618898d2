#include <filesystem>
#include <vector>

#include "tools/kqtagread/ReaderRun.h"

// The arguments as the system holds them, UTF-16; standard output stays in text mode, so each
// line feed of the report reaches it as a carriage return and a line feed.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::filesystem::path> arguments;
    try {
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    } catch (...) {
        return 0;
    }
    kq::report::runReader(arguments);
    return 0;
}

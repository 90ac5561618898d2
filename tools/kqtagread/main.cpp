#include <csignal>
#include <filesystem>
#include <vector>

#include "tools/kqtagread/ReaderRun.h"

int main(int argc, char** argv) {
    // A closed pipe ends the output quietly; the exit code stays 0.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::filesystem::path> arguments;
    try {
        for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    } catch (...) {
        return 0;
    }
    kq::report::runReader(arguments);
    return 0;
}

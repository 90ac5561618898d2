#pragma once

#include <optional>

#include "tools/kqtagscan/ScanOptions.h"

namespace kq::scan {

struct ParsedCommandLine {
    std::optional<ScanOptions> options;  // absent when the program should end with exitCode
    int exitCode = 0;
};

// Parses the arguments; prints --help to standard output and usage errors to standard error.
ParsedCommandLine parseCommandLine(int argc, char** argv);

}  // namespace kq::scan

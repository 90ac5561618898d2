#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kq::audit {

struct ReportOptions {
    std::vector<std::string> parts;  // "-" is standard input
    std::string output;              // empty: standard output
    bool join = false;
    unsigned depth = 2;
    std::size_t limit = 1000;
    bool xlsx = false;          // a workbook: --xlsx, or an output name ending in .xlsx
    std::size_t sheetRows = 0;  // rows per Files sheet, for tests; 0: as many as a sheet holds
};

struct ParsedCommandLine {
    std::optional<ReportOptions> options;  // absent when the program should end with exitCode
    int exitCode = 0;
};

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitBadInput = 1,  // a part that cannot be read, joined or reported on
    kExitUsage = 2,     // bad command line, or the output cannot be written
};

ParsedCommandLine parseCommandLine(int argc, char** argv);

}  // namespace kq::audit

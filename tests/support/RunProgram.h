#pragma once

#include <string>
#include <vector>

namespace kq::testing {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;     // wall time from start to exit
    double cpuSeconds = 0;  // the child's user and system time, which other load barely changes
    long maxRssKb = 0;      // the child's peak resident set
};

// Runs a program with the given arguments (no shell), capturing both output streams.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory = "");

}  // namespace kq::testing

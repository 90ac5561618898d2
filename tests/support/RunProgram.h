#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace kq::test {

struct ProgramResult {
    int exitCode = -1;
    std::string out;
    std::string err;
    double seconds = 0;     // wall time from start to exit
    double cpuSeconds = 0;  // the child's user and system time, which other load barely changes
    long maxRssKb = 0;      // the child's peak resident set
    bool timedOut = false;  // killed when its time was up
};

struct RunOptions {
    std::string workingDirectory;
    // The program is killed when it runs longer; zero waits for ever.
    std::chrono::milliseconds timeout{0};
    // Set in the program's environment (name, value), over what the test has.
    std::vector<std::pair<std::string, std::string>> environment;
};

// Runs a program with the given arguments (no shell), capturing both output streams.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory = "");
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunOptions& options);

}  // namespace kq::test

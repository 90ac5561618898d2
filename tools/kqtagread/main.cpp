#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/kqtagread/FileTagReader.h"
#include "tools/kqtagread/ReportColumns.h"

int main(int argc, char** argv) {
    // A closed pipe ends the output quietly; the exit code stays 0.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        std::string output;
        if (argc != 2) {
            output = kq::report::usageText();
        } else if (std::strcmp(argv[1], "-h") == 0) {
            output = kq::report::headerText();
        } else {
            output = kq::FileTagReader(argv[1]).rowText();
        }
        std::fwrite(output.data(), 1, output.size(), stdout);
        std::fflush(stdout);
    } catch (...) {}
    return 0;
}

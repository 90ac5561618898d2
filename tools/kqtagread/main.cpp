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
            kq::FileTagReader reader(argv[1]);
            output = reader.rowText();
            // A row cut short by something other than the file says so, so that it is not
            // taken for the file's answer.
            for (const std::string& problem : reader.problems())
                std::fprintf(stderr, "kqtagread: %s\n", problem.c_str());
        }
        std::fwrite(output.data(), 1, output.size(), stdout);
        std::fflush(stdout);
    } catch (...) {}
    return 0;
}

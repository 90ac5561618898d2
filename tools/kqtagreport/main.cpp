#include <csignal>

#include "tools/kqtagreport/ReportRun.h"

int main(int argc, char** argv) {
    // A reader that went away ends the output quietly (OutputFile), not the process.
    std::signal(SIGPIPE, SIG_IGN);
    return kq::audit::reportMain(argc, argv);
}

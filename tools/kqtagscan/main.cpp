#include <csignal>

#include "tools/kqtagscan/CommandLine.h"
#include "tools/kqtagscan/PdfToolkitUse.h"
#include "tools/kqtagscan/Scanner.h"

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write, which ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    kq::scan::ParsedCommandLine parsed = kq::scan::parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    kq::scan::PdfToolkitUse pdfToolkit;
    return kq::scan::runScan(*parsed.options);
}

#include <csignal>
#include <cstdlib>

#include "common/StopSignals.h"
#include "tools/kqtagscan/CommandLine.h"
#include "tools/kqtagscan/PdfToolkitUse.h"
#include "tools/kqtagscan/Scanner.h"

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write, which ends the run quietly.
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGINT and SIGHUP end the scan early, its temporary folders and the cache closed.
    kq::stop::install();
    // With TZ unset, glibc checks the zone file anew at every mktime() (the ZIP library calls it
    // for each entry of a package), holding a process-wide lock across the file system call,
    // and the workers queue on it. Naming the same file keeps the same zone and drops the check.
    ::setenv("TZ", ":/etc/localtime", 0);
    kq::scan::ParsedCommandLine parsed = kq::scan::parseCommandLine(argc, argv);
    if (!parsed.options) return parsed.exitCode;
    kq::scan::PdfToolkitUse pdfToolkit;
    return kq::scan::runScan(*parsed.options);
}

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "common/StopSignals.h"
#include "common/windows/ProgramArguments.h"
#include "tools/kqtagscan/CommandLine.h"
#include "tools/kqtagscan/PdfToolkitUse.h"
#include "tools/kqtagscan/Scanner.h"

// The arguments as the system holds them, UTF-16, passed on as UTF-8, the walk's spelling of
// paths. Standard output is in binary mode, so that the rows, the frames that give their lengths
// and csv's own CR LF are byte for byte what the POSIX program writes; messages on standard error
// are UTF-8, as the console is told.
int wmain(int argc, wchar_t** argv) {
    ::_setmode(1, _O_BINARY);
    ::SetConsoleOutputCP(CP_UTF8);
    // Ctrl-C and Ctrl-Break end the scan early, its temporary folders closed.
    kq::stop::install();
    kq::win32::ProgramArguments arguments(argc, argv);
    kq::scan::ParsedCommandLine parsed = kq::scan::parseCommandLine(arguments.count(), arguments.values());
    if (!parsed.options) return parsed.exitCode;
    kq::scan::PdfToolkitUse pdfToolkit;
    return kq::scan::runScan(*parsed.options);
}

#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <windows.h>

#include "common/StopSignals.h"
#include "common/windows/Win32Files.h"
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
    std::vector<std::string> arguments;
    std::vector<char*> pointers;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(kq::win32::narrow(argv[i]));
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    kq::scan::ParsedCommandLine parsed = kq::scan::parseCommandLine(argc, pointers.data());
    if (!parsed.options) return parsed.exitCode;
    kq::scan::PdfToolkitUse pdfToolkit;
    return kq::scan::runScan(*parsed.options);
}

#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

#include "common/windows/Win32Files.h"
#include "tools/kqtagreport/ReportRun.h"

// The arguments as the system holds them, UTF-16, passed on as UTF-8. The page, the workbook and
// the join are bytes: standard output is in binary mode, so that each is byte for byte what the
// POSIX program writes.
int wmain(int argc, wchar_t** argv) {
    ::_setmode(1, _O_BINARY);
    std::vector<std::string> arguments;
    std::vector<char*> pointers;
    arguments.reserve(static_cast<std::size_t>(argc));
    pointers.reserve(static_cast<std::size_t>(argc) + 1);
    for (int i = 0; i < argc; ++i) arguments.push_back(kq::win32::narrow(argv[i]));
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return kq::audit::reportMain(argc, pointers.data());
}

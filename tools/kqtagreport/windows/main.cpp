#include <fcntl.h>
#include <io.h>

#include "common/windows/ProgramArguments.h"
#include "tools/kqtagreport/ReportRun.h"

// The arguments as the system holds them, UTF-16, passed on as UTF-8. The page, the workbook and
// the join are bytes: standard output is in binary mode, so that each is byte for byte what the
// POSIX program writes.
int wmain(int argc, wchar_t** argv) {
    ::_setmode(1, _O_BINARY);
    kq::win32::ProgramArguments arguments(argc, argv);
    return kq::audit::reportMain(arguments.count(), arguments.values());
}

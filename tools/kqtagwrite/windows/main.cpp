#include "common/windows/ProgramArguments.h"
#include "tools/kqtagwrite/WriterRun.h"

// The arguments as the system holds them, UTF-16, passed on as UTF-8; standard output and
// standard error stay in text mode, as for kqtagread.exe.
int wmain(int argc, wchar_t** argv) {
    kq::win32::ProgramArguments arguments(argc, argv);
    return kq::tagwrite::runWriter(arguments.count(), arguments.values());
}

#include <string>
#include <vector>

#include "common/windows/Win32Files.h"
#include "tools/kqtagwrite/WriterRun.h"

// The arguments as the system holds them, UTF-16, passed on as UTF-8; standard output and
// standard error stay in text mode, as for kqtagread.exe.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    std::vector<const char*> pointers;
    arguments.reserve(static_cast<std::size_t>(argc));
    pointers.reserve(static_cast<std::size_t>(argc) + 1);
    for (int i = 0; i < argc; ++i) arguments.push_back(kq::win32::narrow(argv[i]));
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    return kq::tagwrite::runWriter(argc, pointers.data());
}

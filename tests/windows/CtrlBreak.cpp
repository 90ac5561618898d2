// kq-ctrl-break GO PROGRAM [ARGUMENT...]: runs PROGRAM with the arguments and this program's
// standard handles and, once the file GO exists, sends it Ctrl-Break as the console does: a
// thread started in it at the system's CtrlRoutine with CTRL_BREAK_EVENT, which calls the
// program's handlers. Ends with the program's exit code, or 255 when it could not be run.
//
// Wine's GenerateConsoleCtrlEvent sends no Ctrl-Break (it fails, with or without a console), and
// its CtrlRoutine drops every event for a process started with CREATE_NEW_PROCESS_GROUP; so the
// program shares this one's group, and only it gets the event.
#include <string>
#include <windows.h>

namespace {

// One argument as the C runtime splits a command line: in quotes, a backslash doubled only where
// it precedes a quote.
std::wstring quoted(const wchar_t* argument) {
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(*c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        text += *c;
    }
    text.append(2 * backslashes, L'\\');
    return text + L'"';
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 255;
    std::wstring commandLine;
    for (int i = 2; i < argc; ++i) commandLine += (i > 2 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION program{};
    if (!::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &program)) {
        return 255;
    }
    ::CloseHandle(program.hThread);
    // At most a minute; a program that ends first gets no event.
    for (int waited = 0; waited < 6000 && ::GetFileAttributesW(argv[1]) == INVALID_FILE_ATTRIBUTES; ++waited) {
        if (::WaitForSingleObject(program.hProcess, 10) == WAIT_OBJECT_0) break;
    }
    if (::WaitForSingleObject(program.hProcess, 0) == WAIT_TIMEOUT) {
        // The system's DLLs lie at the same address in every process of a session.
        auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
            reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
        HANDLE thread =
            routine == nullptr
                ? nullptr
                : ::CreateRemoteThread(program.hProcess, nullptr, 0, routine,
                                       reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_BREAK_EVENT)), 0, nullptr);
        if (thread == nullptr) ::TerminateProcess(program.hProcess, 255);
        if (thread != nullptr) ::CloseHandle(thread);
    }
    ::WaitForSingleObject(program.hProcess, INFINITE);
    DWORD code = 255;
    ::GetExitCodeProcess(program.hProcess, &code);
    ::CloseHandle(program.hProcess);
    return static_cast<int>(code);
}

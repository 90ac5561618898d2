// kq-hold-open FILE read|write|delete READY RELEASE: opens FILE as another program would (for
// reading, letting others read; for writing, letting others read and write; or for reading,
// letting others do anything, deleting and renaming too), creates READY, and keeps the file open
// until RELEASE exists (at most a minute).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    bool write = argv[2][0] == L'w';
    DWORD share = FILE_SHARE_READ;
    if (write) share |= FILE_SHARE_WRITE;
    if (argv[2][0] == L'd') share |= FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE file = ::CreateFileW(argv[1], write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, share, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    HANDLE ready = ::CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (ready == INVALID_HANDLE_VALUE) return 1;
    ::CloseHandle(ready);
    for (int waited = 0; waited < 600 && ::GetFileAttributesW(argv[4]) == INVALID_FILE_ATTRIBUTES; ++waited) {
        ::Sleep(100);
    }
    ::CloseHandle(file);
    return 0;
}

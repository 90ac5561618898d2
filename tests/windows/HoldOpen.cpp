// kq-hold-open FILE read|write READY RELEASE: opens FILE as another program would (for reading,
// letting others read; or for writing, letting others read and write), creates READY, and
// keeps the file open until RELEASE exists (at most a minute).
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    bool write = argv[2][0] == L'w';
    HANDLE file = ::CreateFileW(argv[1], write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ,
                                write ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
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

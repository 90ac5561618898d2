/* What exempi's POSIX host layer needs of the C library, over mingw-w64's. */
#ifndef KQ_EXEMPI_SHIM_H
#define KQ_EXEMPI_SHIM_H
#ifdef __cplusplus
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
static inline int readdir_r(DIR* folder, struct dirent* entry, struct dirent** result) {
    errno = 0;
    struct dirent* next = readdir(folder);
    if (next == nullptr) {
        *result = nullptr;
        return errno;
    }
    *entry = *next;
    *result = entry;
    return 0;
}
static inline char* realpath(const char* path, char* resolved) { return _fullpath(resolved, path, _MAX_PATH); }
#endif
#endif

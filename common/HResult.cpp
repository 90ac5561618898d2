/*
 * Maps errno values to Win32 codes and HRESULTs and back; the way back is coarser, since several
 * errnos share one code.
 */
#include "common/HResult.h"

#include <cerrno>

namespace kq::hr {

int32_t win32CodeFromErrno(int errnoValue) {
    switch (errnoValue) {
        case ENOENT: return 2;
        case ENOTDIR: return 3;
        case EACCES:
        // EPERM comes back from errnoFromHResult as EACCES, as both became 5.
        case EPERM: return 5;
        case EAGAIN: return 32;
        case ENOSPC: return 112;
        case EROFS: return 19;
        // Any errno not listed comes back as EIO.
        default: return 31;
    }
}

int32_t fromErrno(int errnoValue) { return fromWin32(win32CodeFromErrno(errnoValue)); }

int errnoFromHResult(int32_t hresult) {
    if (facility(hresult) != 7) return 0;
    switch (hresult & 0xFFFF) {
        case 2: return ENOENT;
        case 3: return ENOTDIR;
        case 5: return EACCES;
        case 8:
        // 14 is the low half of E_OUTOFMEMORY.
        case 14: return ENOMEM;
        case 19: return EROFS;
        case 31: return EIO;
        case 32: return EAGAIN;
        case 112: return ENOSPC;
        default: return 0;
    }
}

}  // namespace kq::hr

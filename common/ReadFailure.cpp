#include "common/ReadFailure.h"

#include <cerrno>

namespace kq {

std::string_view readFailureText(ReadFailure failure) {
    switch (failure) {
        case ReadFailure::kDamaged: return "damaged";
        case ReadFailure::kEncrypted: return "encrypted or password-protected";
        case ReadFailure::kNotOfItsKind: return "not a file of its kind";
        case ReadFailure::kPermissionDenied: return "permission denied";
        case ReadFailure::kVanished: return "vanished";
        case ReadFailure::kTooLarge: return "too large for the limits";
        case ReadFailure::kUnsupported: return "unsupported";
        case ReadFailure::kNone: break;
    }
    return "";
}

ReadFailure readFailureOfErrno(int errnoValue) {
    switch (errnoValue) {
        case EACCES:
        case EPERM: return ReadFailure::kPermissionDenied;
        // The file was named, by the walk or the caller, and is gone or no longer where it was.
        case ENOENT:
        case ENOTDIR:
#ifdef ESTALE  // NFS's; Windows has none
        case ESTALE:
#endif
            return ReadFailure::kVanished;
        case EFBIG:
        case EOVERFLOW:
        case ENOMEM: return ReadFailure::kTooLarge;
        case EIO: return ReadFailure::kDamaged;
        default: return ReadFailure::kNone;
    }
}

}  // namespace kq

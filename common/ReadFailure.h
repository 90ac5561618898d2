#pragma once

#include <string_view>

namespace kq {

// Why a file could not be checked, in the few fixed words a report gives a script to match. The
// code that meets the failure says which it is; kNone where it did not say.
enum class ReadFailure : int {
    kNone = 0,
    kDamaged,
    kEncrypted,
    kNotOfItsKind,
    kPermissionDenied,
    kVanished,
    kTooLarge,
    kUnsupported,  // well formed, in a form the reader lacks (a 12-bit or lossless JPEG)
};

// "damaged", "encrypted or password-protected", "not a file of its kind", "permission denied",
// "vanished", "too large for the limits", "unsupported"; "" for kNone.
std::string_view readFailureText(ReadFailure failure);

// The reason a failed system call's errno stands for; kNone for those that name none.
ReadFailure readFailureOfErrno(int errnoValue);

}  // namespace kq

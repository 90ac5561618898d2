#pragma once

#include <cstdint>
#include <string>

namespace kq {

// The system's text for an errno value, safe from several threads.
std::string errnoText(int errnoValue);

// The system's text for a failed call, an HRESULT of facility 7 (the Win32 code) and the errno
// it came from, when known: strerror of the errno on POSIX, the system's own message of the
// Win32 code on Windows. Empty when there is none.
std::string systemCallText(int32_t hresult, int originErrno);

}  // namespace kq

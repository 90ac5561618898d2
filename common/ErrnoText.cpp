#include "common/ErrnoText.h"

#include <cstring>

#include "common/HResult.h"

namespace kq {

std::string errnoText(int errnoValue) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(errnoValue, buffer, sizeof buffer);
    return message ? std::string(message) : std::string();
}

std::string systemCallText(int32_t hresult, int originErrno) {
    int errnoValue = originErrno != 0 ? originErrno : hr::errnoFromHResult(hresult);
    return errnoValue != 0 ? errnoText(errnoValue) : std::string();
}

}  // namespace kq

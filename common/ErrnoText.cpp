#include "common/ErrnoText.h"

#include <cstring>

namespace kq {

std::string errnoText(int errnoValue) {
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    const char* message = strerror_r(errnoValue, buffer, sizeof buffer);
    return message ? std::string(message) : std::string();
}

}  // namespace kq

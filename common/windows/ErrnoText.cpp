#include "common/ErrnoText.h"

#include <cstring>

namespace kq {

std::string errnoText(int errnoValue) {
    char buffer[256];
    if (::strerror_s(buffer, sizeof buffer, errnoValue) != 0) return {};
    return buffer;
}

}  // namespace kq

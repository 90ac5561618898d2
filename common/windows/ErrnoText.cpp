#include "common/ErrnoText.h"

#include <cstring>

#include "common/windows/Win32Files.h"

namespace kq {

std::string errnoText(int errnoValue) {
    char buffer[256];
    if (::strerror_s(buffer, sizeof buffer, errnoValue) != 0) return {};
    return buffer;
}

// FormatMessageW of the Win32 code the HRESULT holds.
std::string systemCallText(int32_t hresult, int) {
    auto code = static_cast<unsigned long>(static_cast<uint32_t>(hresult) & 0xFFFFu);
    return code != 0 ? win32::win32Message(code) : std::string();
}

}  // namespace kq

#include "cfb/detail/CodePageConverter.h"

#include <windows.h>

namespace kq::cfb::detail {

namespace {

// The system's own tables; a code page it does not have is for the caller to fall back from.
bool known(uint16_t codePage) { return ::IsValidCodePage(codePage) != 0; }

}  // namespace

std::optional<std::string> fromCodePage(std::string_view bytes, uint16_t codePage) {
    if (!known(codePage)) return std::nullopt;
    if (bytes.empty()) return std::string();
    // Without MB_ERR_INVALID_CHARS, bytes the code page cannot map become U+FFFD.
    int units = ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), units);
    int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), units, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

std::optional<std::string> toCodePage(std::string_view utf8, uint16_t codePage) {
    if (!known(codePage)) return std::nullopt;
    if (utf8.empty()) return std::string();
    int units = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (units <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    // Characters without a form in the code page become '?'.
    int length = ::WideCharToMultiByte(codePage, 0, wide.data(), units, nullptr, 0, "?", nullptr);
    std::string encoded(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
    if (length > 0) ::WideCharToMultiByte(codePage, 0, wide.data(), units, encoded.data(), length, "?", nullptr);
    return encoded;
}

}  // namespace kq::cfb::detail

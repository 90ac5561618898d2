#include "tools/kqtagscan/ScanKind.h"

#include <string>

namespace kq::scan {

ExtensionKind scanKind(std::string_view path, bool png) {
    ExtensionKind kind = extensionKindOfPath(path);
    if (kind != ExtensionKind::kUnknown || !png) return kind;
    std::size_t slash = path.find_last_of('/');
    std::string_view name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string_view::npos || name.size() - dot != 4) return kind;
    std::string_view extension = name.substr(dot + 1);
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(extension[0]) == 'p' && lower(extension[1]) == 'n' && lower(extension[2]) == 'g')
        return ExtensionKind::kPng;
    return kind;
}

}  // namespace kq::scan

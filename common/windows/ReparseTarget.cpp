#include "common/windows/ReparseTarget.h"

#include <cstdint>
#include <cstring>
#include <cwctype>
#include <vector>

// After the project's headers, as in the room's other files.
#include <windows.h>
#include <winioctl.h>

namespace kq::win32 {

namespace {

// The layout of the data (little-endian): the tag (4 bytes), the data's length and a reserved
// field (2 each), then the substitute name's offset and length and the print name's (2 each,
// in bytes from the names' buffer), for a symbolic link flags (4), and the names' buffer.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kMountPointFixed = 8;
constexpr std::size_t kSymbolicLinkFixed = 12;
constexpr std::uint32_t kRelativeFlag = 1;  // SYMLINK_FLAG_RELATIVE

std::uint32_t readU32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

std::uint16_t readU16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | at[1] << 8); }

bool startsWithWord(const std::wstring& text, const std::wstring& word) {
    if (text.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::towupper(text[i]) != std::towupper(word[i])) return false;
    }
    return true;
}

// Whether a name below "\??\" is a drive ("C:"), a share ("UNC\server\share") or a volume
// ("Volume{...}"), each alone or followed by "\": the paths Win32 names. The object namespace also
// holds devices ("PIPE\...", "COM1", "GLOBALROOT\Device\..."), which no walk opens as a folder.
bool namesAVolume(const std::wstring& name) {
    auto endsThere = [&](std::size_t at) { return at == name.size() || name[at] == L'\\'; };
    if (name.size() >= 2 && name[1] == L':' && std::iswalpha(name[0]) && name[0] < 0x80) return endsThere(2);
    if (startsWithWord(name, L"UNC\\")) {
        std::size_t server = name.find(L'\\', 4);
        if (server == std::wstring::npos || server == 4) return false;
        std::size_t share = name.find(L'\\', server + 1);
        return (share == std::wstring::npos ? name.size() : share) > server + 1;
    }
    if (startsWithWord(name, L"Volume{")) {
        std::size_t close = name.find(L'}');
        return close != std::wstring::npos && endsThere(close + 1);
    }
    return false;
}

}  // namespace

ReparseTarget parseReparseTarget(const unsigned char* data, std::size_t size) {
    ReparseTarget target;
    if (data == nullptr || size < kHeader) return target;
    std::uint32_t tag = readU32(data);
    std::size_t length = readU16(data + 4);
    if (tag != IO_REPARSE_TAG_SYMLINK && tag != IO_REPARSE_TAG_MOUNT_POINT) {
        target.kind = ReparseTarget::Kind::kOtherKind;
        return target;
    }
    bool link = tag == IO_REPARSE_TAG_SYMLINK;
    std::size_t fixed = link ? kSymbolicLinkFixed : kMountPointFixed;
    if (length > size - kHeader || length < fixed) return target;
    const unsigned char* body = data + kHeader;
    std::size_t offset = readU16(body);
    std::size_t bytes = readU16(body + 2);
    bool relative = link && (readU32(body + 8) & kRelativeFlag) != 0;
    std::size_t names = length - fixed;
    if (bytes == 0 || bytes % 2 != 0 || offset % 2 != 0 || offset > names || bytes > names - offset) return target;
    std::wstring name(bytes / 2, L'\0');
    const unsigned char* at = body + fixed + offset;
    for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<wchar_t>(readU16(at + 2 * i));
    if (name.find(L'\0') != std::wstring::npos) return target;
    if (relative) {
        target.kind = ReparseTarget::Kind::kRelative;
        target.path = std::move(name);
        return target;
    }
    // "\??\" is the object namespace's name for the drives, shares and volumes that "\\?\" names.
    const std::wstring objectPrefix = LR"(\??\)";
    if (!name.starts_with(objectPrefix) || !namesAVolume(name.substr(objectPrefix.size()))) {
        target.kind = ReparseTarget::Kind::kOtherKind;
        return target;
    }
    target.kind = ReparseTarget::Kind::kFull;
    target.path = LR"(\\?\)" + name.substr(objectPrefix.size());
    return target;
}

bool readReparseTarget(void* handle, ReparseTarget& target, unsigned long& error) {
    std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
    DWORD returned = 0;
    if (!::DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(), static_cast<DWORD>(data.size()),
                           &returned, nullptr)) {
        error = ::GetLastError();
        return false;
    }
    target = parseReparseTarget(data.data(), returned);
    return true;
}

}  // namespace kq::win32

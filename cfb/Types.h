#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The flags, modes and records of the structured-storage calls, with the values they have in
// the Windows headers, so that callers pass what the design names.
namespace kq::cfb {

// Access and sharing modes.
inline constexpr uint32_t STGM_READ = 0x0;
inline constexpr uint32_t STGM_WRITE = 0x1;
inline constexpr uint32_t STGM_READWRITE = 0x2;
inline constexpr uint32_t STGM_SHARE_DENY_NONE = 0x40;
inline constexpr uint32_t STGM_SHARE_DENY_READ = 0x30;
inline constexpr uint32_t STGM_SHARE_DENY_WRITE = 0x20;
inline constexpr uint32_t STGM_SHARE_EXCLUSIVE = 0x10;
inline constexpr uint32_t STGM_CREATE = 0x1000;

// Commit flags. Every commit rebuilds the file, so consolidation is what always happens.
inline constexpr uint32_t STGC_DEFAULT = 0;
inline constexpr uint32_t STGC_CONSOLIDATE = 8;

inline constexpr uint32_t STATFLAG_DEFAULT = 0;
inline constexpr uint32_t STATFLAG_NONAME = 1;

// Object kinds in StatStg::type.
inline constexpr uint32_t STGTY_STORAGE = 1;
inline constexpr uint32_t STGTY_STREAM = 2;

// Property set flags.
inline constexpr uint32_t PROPSETFLAG_DEFAULT = 0;
inline constexpr uint32_t PROPSETFLAG_NONSIMPLE = 1;
inline constexpr uint32_t PROPSETFLAG_ANSI = 2;

inline constexpr uint32_t PID_DICTIONARY = 0;
inline constexpr uint32_t PID_CODEPAGE = 1;
inline constexpr uint32_t PID_FIRST_USABLE = 2;

// Property value types.
inline constexpr uint16_t VT_EMPTY = 0;
inline constexpr uint16_t VT_I2 = 2;
inline constexpr uint16_t VT_I4 = 3;
inline constexpr uint16_t VT_BOOL = 11;
inline constexpr uint16_t VT_UI4 = 19;
inline constexpr uint16_t VT_LPSTR = 30;
inline constexpr uint16_t VT_LPWSTR = 31;
inline constexpr uint16_t VT_FILETIME = 64;
inline constexpr uint16_t VT_BLOB = 65;

inline constexpr uint16_t kCodePageUnicode = 1200;
inline constexpr uint16_t kCodePageUtf8 = 65001;
inline constexpr uint16_t kCodePageWindows1252 = 1252;

// A class or format identifier in its stored byte order.
struct Guid {
    std::array<uint8_t, 16> bytes{};
    // From the registry form "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}".
    static std::optional<Guid> parse(std::string_view text);
    std::string toString() const;
    bool isNull() const;
    friend bool operator==(const Guid&, const Guid&) = default;
};

const Guid& FMTID_SummaryInformation();
const Guid& FMTID_DocSummaryInformation();
const Guid& FMTID_UserDefinedProperties();

// What Stat reports of a storage or stream.
struct StatStg {
    std::string name;  // empty with STATFLAG_NONAME
    uint32_t type = 0;
    uint64_t size = 0;
    uint64_t modified = 0;  // FILETIME
    uint64_t created = 0;
    uint32_t mode = 0;
    Guid clsid;
    uint32_t stateBits = 0;
};

}  // namespace kq::cfb

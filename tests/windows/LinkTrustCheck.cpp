// kq-link-trust-check PRIVATE SHARED: the judgement by which the Windows room follows the caller's
// own links (common/windows/AccessJudgement) over security descriptors written in SDDL, for a
// caller and another user whose SIDs are made up here; the reading of a link's reparse data
// (common/windows/ReparseTarget) over data built here; and the judgement of two real folders,
// one only the caller may change (PRIVATE) and one everyone may write (SHARED). Prints each
// failed check; exits 1 when one failed.
#include <windows.h>

#include <sddl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/windows/AccessJudgement.h"
#include "common/windows/ReparseTarget.h"
#include "common/windows/Win32Files.h"

namespace {

using kq::win32::Guarded;
using kq::win32::ReparseTarget;
using kq::win32::Standing;

int failures = 0;

void expect(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ++failures;
}

const wchar_t* const kCaller = L"S-1-5-21-1000-2000-3000-1001";
const wchar_t* const kOther = L"S-1-5-21-1000-2000-3000-1002";
const wchar_t* const kInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

// "{C}" and "{O}" in an SDDL text stand for the caller's SID and the other user's, "{TI}" for
// TrustedInstaller's.
std::wstring sddl(std::wstring text) {
    for (auto [mark, sid] : {std::pair{L"{C}", kCaller}, {L"{O}", kOther}, {L"{TI}", kInstaller}}) {
        for (std::size_t at = text.find(mark); at != std::wstring::npos; at = text.find(mark)) {
            text.replace(at, std::wstring(mark).size(), sid);
        }
    }
    return text;
}

struct Descriptor {
    PSECURITY_DESCRIPTOR value = nullptr;
    explicit Descriptor(const std::wstring& text) {
        if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1, &value, nullptr)) {
            value = nullptr;
        }
    }
    ~Descriptor() { ::LocalFree(value); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

struct Sid {
    PSID value = nullptr;
    explicit Sid(const wchar_t* text) {
        if (!::ConvertStringSidToSidW(text, &value)) value = nullptr;
    }
    ~Sid() { ::LocalFree(value); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
};

// Before the judgement's cases: that the system reads SDDL as Windows documents it, the rights'
// letters as their masks and the SIDs' letters as the well-known SIDs, or the cases prove nothing.
void checkSddl() {
    Descriptor parsed(L"O:BAD:P(A;;FA;;;WD)(A;OICIIO;GW;;;BU)(D;;WD;;;AU)");
    expect(parsed.value != nullptr, "SDDL with allowing, inherit-only and denying entries is read");
    if (parsed.value == nullptr) return;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    expect(::GetSecurityDescriptorOwner(parsed.value, &owner, &defaulted) &&
               ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid),
           "O:BA is the Administrators group");
    expect(::GetSecurityDescriptorDacl(parsed.value, &present, &dacl, &defaulted) && present && dacl != nullptr &&
               dacl->AceCount == 3,
           "the DACL holds three entries");
    if (dacl == nullptr || dacl->AceCount != 3) return;
    struct Entry {
        BYTE type;
        BYTE flags;
        ACCESS_MASK mask;
        WELL_KNOWN_SID_TYPE sid;
    };
    const Entry kEntries[] = {{ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, WinWorldSid},
                              {ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
                               GENERIC_WRITE, WinBuiltinUsersSid},
                              {ACCESS_DENIED_ACE_TYPE, 0, WRITE_DAC, WinAuthenticatedUserSid}};
    for (DWORD i = 0; i < 3; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            expect(false, "GetAce reads entry " + std::to_string(i));
            continue;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        expect(header->AceType == kEntries[i].type && header->AceFlags == kEntries[i].flags &&
                   allowed->Mask == kEntries[i].mask && ::IsWellKnownSid(sid, kEntries[i].sid),
               "entry " + std::to_string(i) + " reads as SDDL means it (type, flags, mask " +
                   std::to_string(allowed->Mask) + ", SID)");
    }
}

const char* nameOf(Standing standing) {
    switch (standing) {
        case Standing::kTrusted: return "trusted";
        case Standing::kOthersOwner: return "another's";
        case Standing::kOthersMayChange: return "others may change it";
        case Standing::kUnknown: return "unknown";
    }
    return "?";
}

void checkJudgement() {
    struct Case {
        Guarded guarded;
        const wchar_t* descriptor;
        Standing standing;
        const char* who;  // the SID named, for a refusal
    };
    // Every folder below gives the caller, the system and the administrators full control; the
    // cases add to that or change the owner.
    const std::wstring mine = L"(A;;FA;;;{C})(A;;FA;;;SY)(A;;FA;;;BA)";
    const Case kCases[] = {
        // The folder that holds a link: nobody else may add, delete or rename anything in it.
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:BAD:P{mine}", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:SYD:P{mine}", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{TI}D:P{mine}(A;;FA;;;{TI})", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{O}D:P{mine}", Standing::kOthersOwner, "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;FRFX;;;WD)(A;;FR;;;BU)", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;0x2;;;WD)", Standing::kOthersMayChange, "S-1-1-0"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;0x4;;;BU)", Standing::kOthersMayChange, "S-1-5-32-545"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;0x40;;;{O})", Standing::kOthersMayChange,
         "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;SD;;;{O})", Standing::kOthersMayChange,
         "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;GW;;;AU)", Standing::kOthersMayChange, "S-1-5-11"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;WD;;;{O})", Standing::kOthersMayChange,
         "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;WO;;;{O})", Standing::kOthersMayChange,
         "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;GA;;;WD)", Standing::kOthersMayChange, "S-1-1-0"},
        // What passes on to new files gives this folder nothing; a denial only takes rights away;
        // OWNER RIGHTS is the owner.
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;OICIIO;GA;;;WD)(A;OICIIO;FA;;;CO)", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(D;;FA;;;WD)(A;;FA;;;OW)", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{C}D:P", Standing::kTrusted, ""},
        {Guarded::kLinkFolder, L"O:{C}D:P{mine}(A;;FA;;;CO)", Standing::kOthersMayChange, "S-1-3-0"},
        // The cache's folder: others may add files there, not delete them.
        {Guarded::kFilesFolder, L"O:{C}D:P{mine}(A;;0x6;;;WD)", Standing::kTrusted, ""},
        {Guarded::kFilesFolder, L"O:BAD:P{mine}", Standing::kTrusted, ""},
        {Guarded::kFilesFolder, L"O:{C}D:P{mine}(A;;0x40;;;WD)", Standing::kOthersMayChange, "S-1-1-0"},
        {Guarded::kFilesFolder, L"O:{O}D:P{mine}", Standing::kOthersOwner, "S-1-5-21-1000-2000-3000-1002"},
        // A file: the caller's own, written by nobody else.
        {Guarded::kFile, L"O:{C}D:P{mine}(A;;FR;;;WD)", Standing::kTrusted, ""},
        {Guarded::kFile, L"O:BAD:P{mine}", Standing::kOthersOwner, "S-1-5-32-544"},
        {Guarded::kFile, L"O:{C}D:P{mine}(A;;FW;;;BU)", Standing::kOthersMayChange, "S-1-5-32-545"},
        // A link: the caller's own, its data, attributes, name and permissions the caller's alone.
        {Guarded::kLink, L"O:{C}D:P{mine}(A;;FR;;;WD)", Standing::kTrusted, ""},
        {Guarded::kLink, L"O:{O}D:P{mine}", Standing::kOthersOwner, "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLink, L"O:BAD:P{mine}", Standing::kOthersOwner, "S-1-5-32-544"},
        {Guarded::kLink, L"O:{C}D:P{mine}(A;;0x100;;;WD)", Standing::kOthersMayChange, "S-1-1-0"},
        {Guarded::kLink, L"O:{C}D:P{mine}(A;;SD;;;{O})", Standing::kOthersMayChange, "S-1-5-21-1000-2000-3000-1002"},
        {Guarded::kLink, L"O:{C}D:P{mine}(A;;0x2;;;BU)", Standing::kOthersMayChange, "S-1-5-32-545"},
    };
    Sid caller(kCaller);
    expect(caller.value != nullptr, "the caller's SID is read");
    for (const Case& one : kCases) {
        std::wstring text = one.descriptor;
        std::size_t at = text.find(L"{mine}");
        if (at != std::wstring::npos) text.replace(at, 6, mine);
        text = sddl(text);
        std::string shown = kq::win32::narrow(text);
        Descriptor descriptor(text);
        if (descriptor.value == nullptr) {
            expect(false, "SDDL not read: " + shown);
            continue;
        }
        kq::win32::Judgement judged = kq::win32::judgeDescriptor(descriptor.value, one.guarded, caller.value);
        expect(judged.standing == one.standing && judged.who == one.who,
               shown + " (rule " + std::to_string(static_cast<int>(one.guarded)) + "): " + nameOf(judged.standing) +
                   " \"" + judged.who + "\", wanted " + nameOf(one.standing) + " \"" + one.who + "\"");
    }
    // Built by hand, not from SDDL, whose NO_ACCESS_CONTROL wine reads as an empty DACL and whose
    // object entries it does not read: a null DACL gives everyone every right, and an entry of a
    // kind not judged (here a callback entry) is not taken as harmless.
    struct Absolute {
        SECURITY_DESCRIPTOR descriptor{};
        std::vector<BYTE> acl = std::vector<BYTE>(256);
    };
    Absolute nullDacl;
    expect(::InitializeSecurityDescriptor(&nullDacl.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorOwner(&nullDacl.descriptor, caller.value, FALSE) &&
               ::SetSecurityDescriptorDacl(&nullDacl.descriptor, TRUE, nullptr, FALSE),
           "a descriptor with a null DACL is made");
    kq::win32::Judgement open = kq::win32::judgeDescriptor(&nullDacl.descriptor, Guarded::kLinkFolder, caller.value);
    expect(open.standing == Standing::kOthersMayChange && open.who == "everyone (no DACL)",
           std::string("a null DACL: ") + nameOf(open.standing) + " \"" + open.who + "\"");
    Absolute callback;
    auto* acl = reinterpret_cast<PACL>(callback.acl.data());
    Sid everyone(L"S-1-1-0");
    // A callback entry: its header, the mask, the SID, then its condition (four bytes here).
    std::vector<BYTE> entry(sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + ::GetLengthSid(everyone.value) + 4);
    auto* header = reinterpret_cast<ACE_HEADER*>(entry.data());
    header->AceType = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    header->AceFlags = 0;
    header->AceSize = static_cast<WORD>(entry.size());
    ACCESS_MASK mask = FILE_GENERIC_READ;
    std::memcpy(entry.data() + sizeof(ACE_HEADER), &mask, sizeof mask);
    ::CopySid(::GetLengthSid(everyone.value), entry.data() + sizeof(ACE_HEADER) + sizeof mask, everyone.value);
    expect(::InitializeAcl(acl, static_cast<DWORD>(callback.acl.size()), ACL_REVISION_DS) &&
               ::AddAccessAllowedAce(acl, ACL_REVISION_DS, FILE_ALL_ACCESS, caller.value) &&
               ::AddAce(acl, ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size())) &&
               ::InitializeSecurityDescriptor(&callback.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorOwner(&callback.descriptor, caller.value, FALSE) &&
               ::SetSecurityDescriptorDacl(&callback.descriptor, TRUE, acl, FALSE),
           "a descriptor with a callback entry is made");
    Standing unknown = kq::win32::judgeDescriptor(&callback.descriptor, Guarded::kLinkFolder, caller.value).standing;
    expect(unknown == Standing::kUnknown, std::string("a callback entry: ") + nameOf(unknown));
    // An allowing entry too short to hold its SID, the caller's SID just after it: the SID is not
    // taken from outside the entry.
    Absolute cut;
    DWORD sidLength = ::GetLengthSid(caller.value);
    auto* cutAcl = reinterpret_cast<ACL*>(cut.acl.data());
    cutAcl->AclRevision = ACL_REVISION;
    cutAcl->AclSize = static_cast<WORD>(sizeof(ACL) + sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + sidLength);
    cutAcl->AceCount = 1;
    auto* cutHeader = reinterpret_cast<ACE_HEADER*>(cut.acl.data() + sizeof(ACL));
    cutHeader->AceType = ACCESS_ALLOWED_ACE_TYPE;
    cutHeader->AceFlags = 0;
    cutHeader->AceSize = sizeof(ACE_HEADER) + sizeof(ACCESS_MASK);
    ACCESS_MASK all = FILE_ALL_ACCESS;
    std::memcpy(cut.acl.data() + sizeof(ACL) + sizeof(ACE_HEADER), &all, sizeof all);
    ::CopySid(sidLength, cut.acl.data() + sizeof(ACL) + sizeof(ACE_HEADER) + sizeof all, caller.value);
    expect(::InitializeSecurityDescriptor(&cut.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
               ::SetSecurityDescriptorOwner(&cut.descriptor, caller.value, FALSE) &&
               ::SetSecurityDescriptorDacl(&cut.descriptor, TRUE, cutAcl, FALSE),
           "a descriptor with an entry cut short is made");
    Standing cutShort = kq::win32::judgeDescriptor(&cut.descriptor, Guarded::kLink, caller.value).standing;
    expect(cutShort == Standing::kUnknown, std::string("an entry too short for its SID: ") + nameOf(cutShort));
    // Without a caller nobody's link or file is the caller's.
    Descriptor own(sddl(L"O:{C}D:P(A;;FA;;;{C})"));
    expect(kq::win32::judgeDescriptor(own.value, Guarded::kLink, nullptr).standing == Standing::kOthersOwner,
           "no caller owns nothing");
}

// Reparse data as the file system returns it: the tag, the data's length, the names' offsets and
// lengths, the flags of a symbolic link, then the print name and the substitute name.
std::vector<unsigned char> reparseData(std::uint32_t tag, const std::wstring& substitute, bool relative,
                                       bool symbolicLink) {
    std::vector<unsigned char> data;
    auto put16 = [&](std::size_t value) {
        data.push_back(static_cast<unsigned char>(value & 0xFF));
        data.push_back(static_cast<unsigned char>((value >> 8) & 0xFF));
    };
    auto put32 = [&](std::uint32_t value) {
        put16(value & 0xFFFF);
        put16(value >> 16);
    };
    const std::wstring print = L"shown";
    std::size_t fixed = symbolicLink ? 12 : 8;
    put32(tag);
    put16(fixed + (print.size() + substitute.size()) * 2);
    put16(0);
    put16(print.size() * 2);  // the substitute name after the print name
    put16(substitute.size() * 2);
    put16(0);
    put16(print.size() * 2);
    if (symbolicLink) put32(relative ? 1 : 0);
    for (wchar_t c : print + substitute) put16(static_cast<std::uint16_t>(c));
    return data;
}

void checkReparseData() {
    struct Case {
        std::uint32_t tag;
        std::wstring substitute;
        bool relative;
        ReparseTarget::Kind kind;
        const wchar_t* path;
    };
    const Case kCases[] = {
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\C:\data\file.pdf)", false, ReparseTarget::Kind::kFull,
         LR"(\\?\C:\data\file.pdf)"},
        {IO_REPARSE_TAG_SYMLINK, LR"(..\other\file.pdf)", true, ReparseTarget::Kind::kRelative,
         LR"(..\other\file.pdf)"},
        {IO_REPARSE_TAG_SYMLINK, LR"(\rooted)", true, ReparseTarget::Kind::kRelative, LR"(\rooted)"},
        {IO_REPARSE_TAG_MOUNT_POINT, LR"(\??\D:\projects)", false, ReparseTarget::Kind::kFull, LR"(\\?\D:\projects)"},
        {IO_REPARSE_TAG_MOUNT_POINT, LR"(\??\Volume{01234567-89ab-cdef-0123-456789abcdef}\)", false,
         ReparseTarget::Kind::kFull, LR"(\\?\Volume{01234567-89ab-cdef-0123-456789abcdef}\)"},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\UNC\server\share\d)", false, ReparseTarget::Kind::kFull,
         LR"(\\?\UNC\server\share\d)"},
        // A name in the system's own namespace, and a reparse point of another kind.
        {IO_REPARSE_TAG_SYMLINK, LR"(\Device\HarddiskVolume2\x)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\)", false, ReparseTarget::Kind::kOtherKind, L""},
        // Names below "\??\" that are no drive, share or volume (devices among them), and a drive.
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\PIPE\name)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\COM1)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_MOUNT_POINT, LR"(\??\GLOBALROOT\Device\HarddiskVolume2\x)", false,
         ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\UNC\server)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\C:x)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, LR"(\??\c:)", false, ReparseTarget::Kind::kFull, LR"(\\?\c:)"},
        {IO_REPARSE_TAG_DEDUP, LR"(\??\C:\x)", false, ReparseTarget::Kind::kOtherKind, L""},
        {IO_REPARSE_TAG_SYMLINK, L"", true, ReparseTarget::Kind::kMalformed, L""},
        {IO_REPARSE_TAG_SYMLINK, std::wstring(L"a\0b", 3), true, ReparseTarget::Kind::kMalformed, L""},
    };
    for (const Case& one : kCases) {
        // Another kind laid out as a junction, which would read as one if its tag were not looked at.
        bool symbolicLink = one.tag == IO_REPARSE_TAG_SYMLINK;
        std::vector<unsigned char> data = reparseData(one.tag, one.substitute, one.relative, symbolicLink);
        ReparseTarget target = kq::win32::parseReparseTarget(data.data(), data.size());
        expect(target.kind == one.kind && target.path == one.path,
               "reparse data leading to " + kq::win32::narrow(one.substitute) + " reads as kind " +
                   std::to_string(static_cast<int>(target.kind)) + ", " + kq::win32::narrow(target.path));
    }
    // The lengths and offsets must fit the data: cut short, or pointing past it.
    std::vector<unsigned char> whole = reparseData(IO_REPARSE_TAG_SYMLINK, LR"(\??\C:\x)", false, true);
    for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{19}, whole.size() - 1}) {
        ReparseTarget target = kq::win32::parseReparseTarget(whole.data(), cut);
        expect(target.kind == ReparseTarget::Kind::kMalformed, "data cut to " + std::to_string(cut) + " bytes");
    }
    struct Damage {
        std::size_t at;
        unsigned char value;
        const char* what;
    };
    const Damage kDamages[] = {{8, 0x40, "the substitute name's offset past the names"},
                               {10, 0x7E, "the substitute name's length past the names"},
                               {10, 0x05, "a substitute name of an odd length"},
                               {9, 0x01, "the substitute name's offset, with 256 added, past the names"},
                               {4, 0x08, "a data length shorter than its fixed part"},
                               {4, 0x14, "a data length that leaves the names too short for their offsets"},
                               {4, 0xFF, "a data length past the data"}};
    for (const Damage& damage : kDamages) {
        std::vector<unsigned char> data = whole;
        data[damage.at] = damage.value;
        ReparseTarget target = kq::win32::parseReparseTarget(data.data(), data.size());
        expect(target.kind == ReparseTarget::Kind::kMalformed, damage.what);
    }
}

// The judgement of a real folder, on its handle as TrustedPath opens the folder of a link.
Standing folderStanding(const wchar_t* path) {
    HANDLE handle = ::CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return Standing::kUnknown;
    Standing standing = kq::win32::judgeOpened(handle, Guarded::kLinkFolder).standing;
    ::CloseHandle(handle);
    return standing;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    checkSddl();
    checkJudgement();
    checkReparseData();
    expect(!kq::win32::callerSid().empty(), "the process's user is read");
    Standing mine = folderStanding(argv[1]);
    expect(mine == Standing::kTrusted, std::string("the caller's private folder: ") + nameOf(mine));
    Standing shared = folderStanding(argv[2]);
    expect(shared == Standing::kOthersMayChange, std::string("a folder everyone may write: ") + nameOf(shared));
    return failures == 0 ? 0 : 1;
}

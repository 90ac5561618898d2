#include "common/windows/AccessJudgement.h"

#include <array>
#include <cstddef>

#include "common/windows/Win32Files.h"

// After the project's headers, as in the room's other files.
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

namespace kq::win32 {

namespace {

// The rights by which someone else could change what is judged, or put another in its place.
constexpr ACCESS_MASK kFileChanging =
    FILE_WRITE_DATA | FILE_APPEND_DATA | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK kFilesFolderChanging = FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_ALL;
// GENERIC_WRITE on a folder maps to adding files and folders to it.
constexpr ACCESS_MASK kLinkFolderChanging = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE |
                                            WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// A link's target is its reparse data, which whoever may write the link's data or attributes can set.
constexpr ACCESS_MASK kLinkChanging = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

ACCESS_MASK changingRights(Guarded guarded) {
    switch (guarded) {
        case Guarded::kFile: return kFileChanging;
        case Guarded::kFilesFolder: return kFilesFolderChanging;
        case Guarded::kLinkFolder: return kLinkFolderChanging;
        case Guarded::kLink: return kLinkChanging;
    }
    return kLinkChanging | kLinkFolderChanging;
}

bool isFolder(Guarded guarded) { return guarded == Guarded::kFilesFolder || guarded == Guarded::kLinkFolder; }

// NT SERVICE\TrustedInstaller, which owns the system's own folders: a service SID, not a well-known one.
bool isTrustedInstaller(PSID sid) {
    static const std::vector<BYTE> installer = [] {
        constexpr std::array<DWORD, 6> kRids = {
            SECURITY_SERVICE_ID_BASE_RID, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u};
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        std::vector<BYTE> bytes(::GetSidLengthRequired(static_cast<UCHAR>(kRids.size())));
        if (!::InitializeSid(bytes.data(), &nt, static_cast<UCHAR>(kRids.size()))) return std::vector<BYTE>{};
        for (std::size_t i = 0; i < kRids.size(); ++i)
            *::GetSidSubAuthority(bytes.data(), static_cast<DWORD>(i)) = kRids[i];
        return bytes;
    }();
    return !installer.empty() && ::EqualSid(sid, const_cast<BYTE*>(installer.data()));
}

// Who stands where root does on Linux.
bool isSystem(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
           isTrustedInstaller(sid);
}

std::string textOf(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return "an unreadable SID";
    std::string narrowed = narrow(text);
    ::LocalFree(text);
    return narrowed;
}

}  // namespace

const std::vector<unsigned char>& callerSid() {
    static const std::vector<unsigned char> sid = [] {
        std::vector<unsigned char> copy;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return copy;
        DWORD needed = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        std::vector<BYTE> buffer(needed);
        if (needed > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) {
            PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
            copy.resize(::GetLengthSid(user));
            if (!::CopySid(static_cast<DWORD>(copy.size()), copy.data(), user)) copy.clear();
        }
        ::CloseHandle(token);
        return copy;
    }();
    return sid;
}

// Only allowing entries give rights: a denying one, or one that only passes on to what is made
// inside, is passed over, which can only refuse more than Windows would.
Judgement judgeSecurity(void* owner, void* dacl, Guarded guarded, void* caller) {
    auto isCaller = [&](PSID sid) { return caller != nullptr && ::IsValidSid(caller) && ::EqualSid(sid, caller); };
    if (owner == nullptr || !::IsValidSid(owner)) return {Standing::kUnknown, {}};
    if (!(isCaller(owner) || (isFolder(guarded) && isSystem(owner)))) return {Standing::kOthersOwner, textOf(owner)};
    if (dacl == nullptr) return {Standing::kOthersMayChange, "everyone (no DACL)"};
    auto* list = static_cast<PACL>(dacl);
    if (!::IsValidAcl(list)) return {Standing::kUnknown, {}};
    ACCESS_MASK changing = changingRights(guarded);
    for (DWORD i = 0; i < list->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(list, i, &entry)) return {Standing::kUnknown, {}};
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == SYSTEM_AUDIT_ACE_TYPE) continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return {Standing::kUnknown, {}};
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // The SID must lie within the entry: a descriptor made by hand need not be one the system
        // would keep.
        constexpr std::size_t kSidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);
        constexpr std::size_t kSmallestSid = 8;
        if (header->AceSize < kSidAt + kSmallestSid ||
            kSidAt + ::GetSidLengthRequired(static_cast<const SID*>(sid)->SubAuthorityCount) > header->AceSize ||
            !::IsValidSid(sid)) {
            return {Standing::kUnknown, {}};
        }
        // OWNER RIGHTS names the owner, judged above.
        if (isCaller(sid) || isSystem(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid)) continue;
        if ((allowed->Mask & changing) != 0) return {Standing::kOthersMayChange, textOf(sid)};
    }
    return {Standing::kTrusted, {}};
}

Judgement judgeDescriptor(void* descriptor, Guarded guarded, void* caller) {
    PSID owner = nullptr;
    BOOL ownerDefaulted = FALSE;
    BOOL present = FALSE;
    PACL dacl = nullptr;
    BOOL daclDefaulted = FALSE;
    if (descriptor == nullptr || !::GetSecurityDescriptorOwner(descriptor, &owner, &ownerDefaulted) ||
        !::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &daclDefaulted)) {
        return {Standing::kUnknown, {}};
    }
    return judgeSecurity(owner, present ? dacl : nullptr, guarded, caller);
}

Judgement judgeOpened(void* handle, Guarded guarded) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {Standing::kUnknown, {}};
    }
    const std::vector<unsigned char>& caller = callerSid();
    Judgement judged =
        judgeSecurity(owner, dacl, guarded, caller.empty() ? nullptr : const_cast<unsigned char*>(caller.data()));
    ::LocalFree(descriptor);
    return judged;
}

}  // namespace kq::win32

#pragma once

// Who besides the caller may change a file, a folder or a link, judged from its owner and its DACL:
// the Windows form of the owner and mode checks that the Linux build makes with fstat. For the
// Windows platform room only (common/windows/ and the other rooms' windows/ folders).

#include <string>
#include <vector>

namespace kq::win32 {

// What is judged, which says whose ownership counts and which rights of anyone else's change it.
// The system, the administrators and TrustedInstaller stand where root does on Linux: they may
// change anything anyway, so a right of theirs changes nothing.
enum class Guarded {
    // A file the caller relies on (the scanner's cache): the caller's own, and nobody else may
    // write it, delete it, or change its DACL or its owner.
    kFile,
    // A folder whose files must stay the ones checked: the caller's (or the system's), and nobody
    // else may delete a file in it or change its DACL or its owner; others may add files.
    kFilesFolder,
    // A folder that holds a link to be followed: as kFilesFolder, and nobody else may add, delete
    // or rename anything in it, nor delete or rename the folder itself.
    kLinkFolder,
    // A link to be followed: the caller's own, and nobody else may rewrite where it leads (its
    // data or attributes), delete it, or change its DACL or its owner.
    kLink,
};

enum class Standing {
    kTrusted,
    kOthersOwner,      // owned by someone else
    kOthersMayChange,  // someone else holds a right that changes it, or there is no DACL
    kUnknown,          // the owner or the DACL cannot be read, or holds an entry of a kind not judged
};

struct Judgement {
    Standing standing = Standing::kUnknown;
    // The SID (S-1-...) of the owner when another owns it, or of the first entry that lets someone
    // else change it ("everyone (no DACL)" without a DACL); empty otherwise.
    std::string who;
};

// `owner` and `dacl` (PSID and PACL, as GetSecurityInfo gives them; a null DACL gives everyone
// every right) judged for `caller` (a PSID).
Judgement judgeSecurity(void* owner, void* dacl, Guarded guarded, void* caller);
// The owner and DACL of a security descriptor (self-relative or absolute).
Judgement judgeDescriptor(void* descriptor, Guarded guarded, void* caller);
// The owner and DACL of an open handle (opened with READ_CONTROL), for the process's own user.
Judgement judgeOpened(void* handle, Guarded guarded);

// The user the process runs as (TokenUser), as a SID's bytes; empty when it cannot be read.
const std::vector<unsigned char>& callerSid();

}  // namespace kq::win32

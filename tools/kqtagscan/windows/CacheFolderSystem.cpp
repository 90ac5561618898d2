/*
 * Makes SQLite open, look up and delete a cache's files relative to a folder handle instead of by
 * path. The first CacheFolder built in the process swaps five of SQLite's win32 system calls for
 * the ones here; each constructor then opens its folder, judges who may change it, and enrolls.
 * From then on a path that splits into a folder id and a name goes through withFolder to
 * openForSqlite, lookForSqlite or removeForSqlite, while other paths go on to the saved calls.
 * CacheFolder's own methods reach their files through the same openIn, so both sides share fd_ and
 * the same sharing and security rules.
 */
#include "tools/kqtagscan/CacheFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sqlite3.h>
#include <string_view>
#include <vector>

#include "common/PathText.h"
#include "common/TrustedPath.h"
#include "common/windows/AccessJudgement.h"
#include "common/windows/FileNodes.h"
#include "common/windows/Win32Files.h"
#include "tools/kqtagscan/CacheFolderNames.h"
#include "tools/kqtagscan/RowCache.h"

// After the project's headers, as in the room's other files.
#include <windows.h>

namespace kq::scan {

namespace {

// Several handles may be open on one file at once, the one being checked and SQLite's among them.
// A handle that shared less would make the others' opens, renames or deletions fail with a sharing
// violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using CreateFileCall = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using AttributesCall = DWORD(WINAPI*)(LPCWSTR);
using AttributesExCall = BOOL(WINAPI*)(LPCWSTR, GET_FILEEX_INFO_LEVELS, LPVOID);
using DeleteCall = BOOL(WINAPI*)(LPCWSTR);
using FullPathCall = DWORD(WINAPI*)(LPCWSTR, DWORD, LPWSTR, LPWSTR*);

// install() fills these and throws if one is missing, so the replacements below forward to them
// without a null check.
struct SystemCalls {
    CreateFileCall createFile = nullptr;
    AttributesCall attributes = nullptr;
    AttributesExCall attributesEx = nullptr;
    DeleteCall deleteFile = nullptr;
    FullPathCall fullPath = nullptr;
};

// SQLite's own calls, kept when ours replace them; set once, before the first connection.
SystemCalls systemCalls;

using cachefolder::Split;

// SQLite keeps the name as given, with either separator.
std::optional<Split> ours(LPCWSTR path) {
    // A null path counts as not ours, so the saved call receives it and answers for it.
    if (path == nullptr) return std::nullopt;
    std::string text = win32::narrow(path);
    // Only this copy is changed; the caller's path reaches the saved calls as it was given.
    for (char& c : text) {
        if (c == '\\') c = '/';
    }
    return cachefolder::split(text);
}

using win32::Guarded;
using win32::Standing;

Standing trustOf(HANDLE handle, Guarded guarded) { return win32::judgeOpened(handle, guarded).standing; }

// An empty text means trusted, which is what callers test for. A standing that no case returns for
// ends at the last line and is refused.
std::string fileRefusal(Standing trust) {
    switch (trust) {
        case Standing::kTrusted: return {};
        case Standing::kOthersOwner: return "not trusted: the cache belongs to another user";
        case Standing::kOthersMayChange: return "not trusted: others may write the cache";
        case Standing::kUnknown: break;
    }
    return "not trusted: its permissions cannot be read";
}

// A new file's security descriptor: the caller and the system may use it, nobody else, and nothing is inherited
// from the folder. Null when it cannot be made.
class OwnerOnly {
public:
    // A step that fails returns with ready_ still false, so descriptor() gives null rather than a
    // half-built descriptor.
    OwnerOnly() {
        const std::vector<unsigned char>& caller = win32::callerSid();
        if (caller.empty()) return;
        // Room for the header and two entries, each with the longest possible SID: 8 + 2 * (12 +
        // 68) = 168 bytes. ACCESS_ALLOWED_ACE already counts the first four bytes of its SID, so
        // this is slightly more than needed.
        DWORD size = sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE);
        acl_.resize(size);
        auto* acl = reinterpret_cast<PACL>(acl_.data());
        BYTE system[SECURITY_MAX_SID_SIZE];
        DWORD systemSize = sizeof system;
        if (!::InitializeAcl(acl, size, ACL_REVISION) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, const_cast<BYTE*>(caller.data())) ||
            !::CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &systemSize) ||
            !::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system) ||
            !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
            !::SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
            !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            return;
        }
        ready_ = true;
    }
    void* descriptor() { return ready_ ? &descriptor_ : nullptr; }

private:
    // descriptor_ holds a pointer into this buffer, not a copy, so the buffer must not be resized
    // or freed while the descriptor is in use.
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    bool ready_ = false;
};

// Returns null on failure, not INVALID_HANDLE_VALUE, and reports the reason twice: the last error
// for SQLite's calls, errno for CacheFolder's own methods.
HANDLE openIn(int folder, const std::string& name, DWORD access, DWORD creation, DWORD flags = 0) {
    OwnerOnly security;
    unsigned long error = 0;
    // OPEN_EXISTING never makes a file, so only the other creation modes are given a descriptor.
    HANDLE opened = win32::openInFolder(win32::handleOf(folder), win32::widen(name), access, kShareAll, creation, flags,
                                        creation == OPEN_EXISTING ? nullptr : security.descriptor(), &error);
    if (opened == nullptr) {
        ::SetLastError(error);
        errno = win32::errnoFromWin32(error);
    }
    return opened;
}

// Volume and index together tell whether two handles are on the same file, whatever name each was
// opened by.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identityOf(HANDLE handle) {
    win32::FileIdentity identity;
    if (!win32::identityOf(handle, identity)) return std::nullopt;
    return std::make_pair(identity.volume, identity.index);
}

}  // namespace

// SQLite's system calls for the names of our caches.
struct CacheFolderCalls {
    // Every file SQLite opens under our names is opened in the folder and checked on the very handle it gets: the
    // caller's, writable by nobody else, and for the cache, the file that was checked first.
    static HANDLE openForSqlite(CacheFolder& folder, const std::string& name, DWORD access, DWORD creation,
                                DWORD flags) {
        bool database = false;
        if (!folder.isOurs(name, database)) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // READ_CONTROL is added so that trustOf can read the owner and DACL from this handle,
        // whatever access SQLite asked for.
        HANDLE opened = openIn(folder.fd_, name, access | READ_CONTROL, creation, flags);
        if (opened == nullptr) return INVALID_HANDLE_VALUE;
        bool checkedFile = false;
        // An empty answer hands the open handle to SQLite, which then has to close it. Otherwise
        // it is closed here, and the last error is set after CloseHandle so that the close cannot
        // overwrite it.
        std::string why = folder.judgeOpened(name, database, fileRefusal(trustOf(opened, Guarded::kFile)),
                                             identityOf(opened), checkedFile);
        if (why.empty()) return opened;
        ::CloseHandle(opened);
        ::SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    // A name that is not ours is reported as a missing file here, where opening or deleting it is
    // reported as access denied.
    static bool lookForSqlite(const CacheFolder& folder, const std::string& name,
                              BY_HANDLE_FILE_INFORMATION& information) {
        bool database = false;
        if (!folder.isOurs(name, database)) {
            ::SetLastError(ERROR_FILE_NOT_FOUND);
            return false;
        }
        HANDLE opened = openIn(folder.fd_, name, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
        if (opened == nullptr) return false;
        BOOL got = ::GetFileInformationByHandle(opened, &information);
        // Kept across CloseHandle, which may change it; the callers leave it for SQLite to read.
        DWORD error = ::GetLastError();
        ::CloseHandle(opened);
        ::SetLastError(error);
        return got != FALSE;
    }

    // Serves both SQLite's DeleteFileW and CacheFolder::remove, hence a last error and an errno on
    // each failure.
    static bool removeForSqlite(const CacheFolder& folder, const std::string& name) {
        bool database = false;
        if (!folder.isOurs(name, database)) {
            ::SetLastError(ERROR_ACCESS_DENIED);
            errno = EACCES;
            return false;
        }
        HANDLE opened = openIn(folder.fd_, name, DELETE, OPEN_EXISTING);
        if (opened == nullptr) return false;
        // This only marks the file; it goes away when the last handle to it is closed, so the
        // CloseHandle below is part of the removal.
        FILE_DISPOSITION_INFO gone{TRUE};
        BOOL removed = ::SetFileInformationByHandle(opened, FileDispositionInfo, &gone, sizeof gone);
        DWORD error = ::GetLastError();
        ::CloseHandle(opened);
        if (!removed) {
            ::SetLastError(error);
            errno = win32::errnoFromWin32(error);
        }
        return removed != FALSE;
    }

    // Runs the call on the folder enrolled under the path's id. With no such folder, as after its
    // CacheFolder is gone, it returns the caller's own failure value and never falls back to the
    // saved call with that path.
    template <typename Result, typename Call>
    static Result withFolder(const Split& split, Result failed, Call call) {
        return cachefolder::withEnrolled(split.id, [&](CacheFolder* folder) -> Result {
            if (folder != nullptr) return call(*folder);
            ::SetLastError(ERROR_PATH_NOT_FOUND);
            return failed;
        });
    }

    static HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD creation, DWORD flags, HANDLE model) {
        auto split = ours(path);
        if (!split) return systemCalls.createFile(path, access, share, security, creation, flags, model);
        // SQLite's share mode, security attributes and template handle are dropped for our names:
        // openIn supplies its own.
        return withFolder(*split, INVALID_HANDLE_VALUE, [&](CacheFolder& folder) {
            return openForSqlite(folder, split->name, access, creation, flags);
        });
    }

    static BOOL WINAPI attributesEx(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID out) {
        auto split = ours(path);
        if (!split) return systemCalls.attributesEx(path, level, out);
        return withFolder(*split, FALSE, [&](CacheFolder& folder) -> BOOL {
            BY_HANDLE_FILE_INFORMATION info{};
            if (!lookForSqlite(folder, split->name, info)) return FALSE;
            // This is the layout of GetFileExInfoStandard; the level itself is not looked at.
            auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(out);
            data->dwFileAttributes = info.dwFileAttributes;
            data->ftCreationTime = info.ftCreationTime;
            data->ftLastAccessTime = info.ftLastAccessTime;
            data->ftLastWriteTime = info.ftLastWriteTime;
            data->nFileSizeHigh = info.nFileSizeHigh;
            data->nFileSizeLow = info.nFileSizeLow;
            return TRUE;
        });
    }

    static DWORD WINAPI attributes(LPCWSTR path) {
        auto split = ours(path);
        if (!split) return systemCalls.attributes(path);
        return withFolder(*split, INVALID_FILE_ATTRIBUTES, [&](CacheFolder& folder) -> DWORD {
            BY_HANDLE_FILE_INFORMATION info{};
            // On failure the last error is the one lookForSqlite left.
            return lookForSqlite(folder, split->name, info) ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
        });
    }

    static BOOL WINAPI deleteFile(LPCWSTR path) {
        auto split = ours(path);
        if (!split) return systemCalls.deleteFile(path);
        return withFolder(*split, FALSE, [&](CacheFolder& folder) -> BOOL {
            return removeForSqlite(folder, split->name) ? TRUE : FALSE;
        });
    }

    // Our names are full already; SQLite derives the journals' names from this one.
    static DWORD WINAPI fullPath(LPCWSTR path, DWORD size, LPWSTR buffer, LPWSTR* last) {
        if (!ours(path)) return systemCalls.fullPath(path, size, buffer, last);
        std::wstring_view text(path);
        // Keeps GetFullPathNameW's contract: too small a buffer gets the size needed with the
        // terminator, success the length without it. For a 20-character name, a size of 20 returns
        // 21 and writes nothing, while a size of 21 copies the name and returns 20.
        if (size <= text.size()) return static_cast<DWORD>(text.size() + 1);
        text.copy(buffer, text.size());
        buffer[text.size()] = L'\0';
        if (last != nullptr) {
            // Points last at the file name inside buffer, after whichever separator comes last, or
            // at the start when there is none.
            std::size_t slash = text.find_last_of(L"\\/");
            *last = slash == std::wstring_view::npos ? buffer : buffer + slash + 1;
        }
        return static_cast<DWORD>(text.size());
    }

    // Before any connection opens: SQLite's system calls may not change while one is open.
    static void install() {
        sqlite3_vfs* vfs = sqlite3_vfs_find("win32");
        // The version is tested before xSetSystemCall is read, since a VFS structure older than
        // version 3 does not have that member.
        if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
            throw CacheError("cannot guard the cache's files (SQLite has no win32 file system)");
        }
        // Saved before the replacements go in: read afterwards, these would be our own functions,
        // and forwarding would call itself.
        systemCalls.createFile = reinterpret_cast<CreateFileCall>(vfs->xGetSystemCall(vfs, "CreateFileW"));
        systemCalls.attributes = reinterpret_cast<AttributesCall>(vfs->xGetSystemCall(vfs, "GetFileAttributesW"));
        systemCalls.attributesEx = reinterpret_cast<AttributesExCall>(vfs->xGetSystemCall(vfs, "GetFileAttributesExW"));
        systemCalls.deleteFile = reinterpret_cast<DeleteCall>(vfs->xGetSystemCall(vfs, "DeleteFileW"));
        systemCalls.fullPath = reinterpret_cast<FullPathCall>(vfs->xGetSystemCall(vfs, "GetFullPathNameW"));
        if (!systemCalls.createFile || !systemCalls.attributes || !systemCalls.attributesEx ||
            !systemCalls.deleteFile || !systemCalls.fullPath) {
            throw CacheError("cannot guard the cache's files (SQLite's system calls are not its usual ones)");
        }
        // The five functions have different signatures, so each is cast to SQLite's one generic
        // pointer type.
        auto set = [&](const char* name, auto* call) {
            return vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(call)) == SQLITE_OK;
        };
        bool done = set("CreateFileW", &createFile) && set("GetFileAttributesW", &attributes) &&
                    set("GetFileAttributesExW", &attributesEx) && set("DeleteFileW", &deleteFile) &&
                    set("GetFullPathNameW", &fullPath);
        if (!done) throw CacheError("cannot guard the cache's files (SQLite's system calls are not its usual ones)");
    }
};

// The folder is held by a handle that lets others rename or remove it, as a POSIX descriptor would: every name in it
// is opened relative to that handle.
CacheFolder::CacheFolder(const std::string& cacheFile) {
    static std::once_flag installed;
    std::call_once(installed, [] { CacheFolderCalls::install(); });

    // The result must not be empty, as its last character is read next. For "C:\rows.db" a folder
    // of "C:" has length 2, and the character at index 2, the separator, is added back to give
    // "C:\".
    std::string folder = takeName(cacheFile, "/\\");
    // "C:" alone is the drive's working folder; "C:\" is its root.
    if (folder.back() == ':') folder += cacheFile[folder.size()];
    // The folder itself is opened without following a link.
    TrustedPath way = wayTo(pathFromText(folder));
    // READ_CONTROL is for trustOf and FILE_READ_ATTRIBUTES for fileNodeOf, both called on this
    // handle below.
    constexpr DWORD kAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | READ_CONTROL;
    unsigned long error = 0;
    HANDLE handle = nullptr;
    if (way.name().empty() || way.name() == ".") {
        // A root, or a folder reached by "..": the resolution holds the folder itself.
        handle =
            ::ReOpenFile(win32::handleOf(way.folder()), kAccess | SYNCHRONIZE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
        // ReOpenFile signals failure with INVALID_HANDLE_VALUE and openInFolder with null; both
        // become null for the one check below.
        if (handle == INVALID_HANDLE_VALUE) {
            handle = nullptr;
            error = ::GetLastError();
        }
    } else {
        handle = win32::openInFolder(win32::handleOf(way.folder()), win32::widen(way.name()), kAccess, kShareAll,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr, &error);
    }
    if (handle == nullptr) throw CacheError("cannot open the folder it is in (" + win32::win32Message(error) + ")");
    win32::FileNode node;
    std::string why;
    // A link is opened as itself, so it shows up here and is refused even when it leads to a
    // folder.
    if (!win32::fileNodeOf(handle, node, nullptr) || !node.directory || node.link) {
        why = "cannot open the folder it is in (not a folder)";
    } else {
        switch (trustOf(handle, Guarded::kFilesFolder)) {
            case Standing::kTrusted: break;
            case Standing::kOthersOwner: why = "not trusted: the folder it is in belongs to another user"; break;
            case Standing::kOthersMayChange:
                why = "not trusted: others may remove or replace files in the folder it is in";
                break;
            case Standing::kUnknown: why = "not trusted: the permissions of the folder it is in cannot be read"; break;
        }
    }
    // Nothing owns the handle yet, and the destructor does not run for a constructor that throws,
    // so it is closed by hand.
    if (!why.empty()) {
        ::CloseHandle(handle);
        throw CacheError(why);
    }
    // From here the descriptor owns the handle, and the destructor's _close releases both.
    fd_ = win32::descriptorOwning(handle, _O_RDONLY);
    if (fd_ < 0) throw CacheError("cannot open the folder it is in (too many open files)");
    // Comes last because SQLite's calls can find this folder as soon as it is enrolled, and they
    // use fd_ at once.
    enroll();
}

CacheFolder::~CacheFolder() {
    // Withdrawn before the close, so that no SQLite call finds the folder with a closed
    // descriptor.
    withdraw();
    ::_close(fd_);
}

// Answers as stat does: 0 with info filled, or -1 with errno set, by openIn or from the failed
// query.
int CacheFolder::look(const char* suffix, struct stat& info) const {
    HANDLE opened = openIn(fd_, name_ + suffix, FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    if (opened == nullptr) return -1;
    win32::FileNode node;
    unsigned long error = 0;
    bool known = win32::fileNodeOf(opened, node, &error);
    ::CloseHandle(opened);
    if (!known) {
        errno = win32::errnoFromWin32(error);
        return -1;
    }
    win32::fillStatus(node, info);
    return 0;
}

int CacheFolder::openForReading() const {
    // READ_CONTROL lets whyNotTrusted read the owner and DACL through the descriptor returned
    // here.
    HANDLE opened = openIn(fd_, name_, GENERIC_READ | READ_CONTROL, OPEN_EXISTING);
    return opened == nullptr ? -1 : win32::descriptorOwning(opened, _O_RDONLY);
}

int CacheFolder::create() const {
    // CREATE_NEW fails when the name exists, so a file already there is neither emptied nor taken
    // over; a new one gets OwnerOnly's descriptor.
    HANDLE opened = openIn(fd_, name_, GENERIC_WRITE, CREATE_NEW);
    return opened == nullptr ? -1 : win32::descriptorOwning(opened, _O_WRONLY);
}

int CacheFolder::remove(const char* suffix) const {
    // Goes the same way as SQLite's deletions, so a name that isOurs refuses fails with EACCES.
    return CacheFolderCalls::removeForSqlite(*this, name_ + suffix) ? 0 : -1;
}

std::string CacheFolder::whyNotTrusted(int fd) const {
    HANDLE handle = win32::handleOf(fd);
    win32::FileNode node;
    // The kind is settled before the permissions: a folder, a link or something not on a disk is
    // no cache, whoever owns it. An empty result means trusted.
    if (handle == nullptr || !win32::fileNodeOf(handle, node, nullptr) || node.directory || node.link || !node.disk) {
        return "not a kqtagscan cache";
    }
    return fileRefusal(trustOf(handle, Guarded::kFile));
}

std::string CacheFolder::whyJournalNotTrusted(const char* suffix) const {
    HANDLE opened = openIn(fd_, name_ + suffix, READ_CONTROL | FILE_READ_ATTRIBUTES, OPEN_EXISTING);
    // A journal that cannot be opened, as when there is none, gives no reason to refuse. One that
    // SQLite opens later is judged again in openForSqlite.
    if (opened == nullptr) return {};
    std::string why = fileRefusal(trustOf(opened, Guarded::kFile));
    ::CloseHandle(opened);
    return why;
}

void CacheFolder::trust(int fd) {
    HANDLE handle = win32::handleOf(fd);
    // Records the same volume and index pair that openForSqlite passes to judgeOpened, so another
    // file under the cache's name can be told from this one. No pair is recorded when the handle
    // or its identity cannot be had.
    trustIdentity(handle != nullptr ? identityOf(handle) : std::nullopt);
}

}  // namespace kq::scan

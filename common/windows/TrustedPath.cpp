#include "common/TrustedPath.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <io.h>
#include <utility>

#include "common/windows/AccessJudgement.h"
#include "common/windows/FileNodes.h"
#include "common/windows/ReparseTarget.h"
#include "common/windows/Win32Files.h"

// After the project's headers, as in the room's other files.
#include <windows.h>

namespace kq {

namespace {

// A folder on the way is held with a data access, which the system's sharing rules count (an
// open for attributes alone is not counted), and without FILE_SHARE_DELETE: while it is held,
// nobody can rename or delete it, and so nobody can put a link in its place.
constexpr DWORD kFolderAccess = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The component itself, never what a reparse point leads to; folders open with backup semantics.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

// The part of a full path that no walk goes above: "\\?\C:\", "\\?\UNC\server\share\" or
// "\\?\Volume{...}\"; empty for any other form (a device name).
std::wstring rootOf(const std::wstring& full) {
    const std::wstring prefix = LR"(\\?\)";
    if (!full.starts_with(prefix)) return {};
    std::size_t end = std::wstring::npos;
    if (full.compare(prefix.size(), 4, L"UNC\\") == 0) {
        std::size_t server = full.find(L'\\', prefix.size() + 4);
        if (server != std::wstring::npos) end = full.find(L'\\', server + 1);
        if (server == std::wstring::npos) return {};
    } else {
        end = full.find(L'\\', prefix.size());
    }
    return end == std::wstring::npos ? full + L'\\' : full.substr(0, end + 1);
}

// The components below the root, in order; "." dropped, ".." kept for the walk.
std::deque<std::wstring> componentsOf(const std::wstring& full, std::size_t rootLength) {
    std::deque<std::wstring> parts;
    std::size_t start = std::min(rootLength, full.size());
    while (start <= full.size()) {
        std::size_t slash = full.find(L'\\', start);
        if (slash == std::wstring::npos) slash = full.size();
        std::wstring part = full.substr(start, slash - start);
        if (!part.empty() && part != L".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

std::wstring joined(const std::wstring& folder, const std::wstring& name) {
    return folder.ends_with(L'\\') ? folder + name : folder + L'\\' + name;
}

// What a handle's file is; `link` for a name surrogate, the reparse points that lead elsewhere.
struct Look {
    BY_HANDLE_FILE_INFORMATION info{};
    bool link = false;
};

bool look(HANDLE handle, Look& seen) {
    if (!::GetFileInformationByHandle(handle, &seen.info)) return false;
    seen.link = false;
    if ((seen.info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
        seen.link = IsReparseTagNameSurrogate(tag.ReparseTag);
    }
    return true;
}

// The path of an open file, all links on it resolved, as "\\?\C:\..." or "\\?\UNC\...".
bool finalPathOfHandle(HANDLE handle, std::wstring& target, DWORD& error) {
    DWORD needed = ::GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    target.assign(needed, L'\0');
    DWORD length = needed == 0 ? 0
                               : ::GetFinalPathNameByHandleW(handle, target.data(), needed,
                                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    error = ::GetLastError();
    if (length == 0 || length >= needed) return false;
    target.resize(length);
    return true;
}

// Where a link leads, all its links resolved.
bool finalPathOf(const std::wstring& link, std::wstring& target, DWORD& error) {
    HANDLE handle = ::CreateFileW(link.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = ::GetLastError();
        return false;
    }
    bool found = finalPathOfHandle(handle, target, error);
    ::CloseHandle(handle);
    return found;
}

// The folder that holds a full path's last component; the root for the root itself.
std::wstring parentOf(const std::wstring& full) {
    std::wstring root = rootOf(full);
    std::size_t end = full.find_last_not_of(L'\\');
    std::size_t slash = end == std::wstring::npos ? std::wstring::npos : full.rfind(L'\\', end);
    if (root.empty() || slash == std::wstring::npos || slash + 1 <= root.size()) return root;
    return full.substr(0, slash);
}

void fill(const BY_HANDLE_FILE_INFORMATION& info, struct stat& status) {
    status = {};
    bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    status.st_mode = static_cast<decltype(status.st_mode)>((folder ? S_IFDIR : S_IFREG) | S_IREAD);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0) status.st_mode |= S_IWRITE;
    status.st_nlink = static_cast<decltype(status.st_nlink)>(info.nNumberOfLinks);
    win32::storeIdentity(win32::FileIdentity{info.dwVolumeSerialNumber,
                                             (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow},
                         status);
    uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.st_size = static_cast<decltype(status.st_size)>(std::min<uint64_t>(size, INT32_MAX));
}

// The folders of a walk, root first, each with its full path; the last is the one the walk is in.
class Way {
public:
    Way() = default;
    ~Way() { clear(); }
    Way(const Way&) = delete;
    Way& operator=(const Way&) = delete;

    bool empty() const { return handles_.empty(); }
    // Whether the way holds one folder only: the root, or the caller's folder it started from.
    bool single() const { return handles_.size() == 1; }
    HANDLE here() const { return handles_.back(); }
    const std::wstring& path() const { return paths_.back(); }
    void push(HANDLE handle, std::wstring path) {
        handles_.push_back(handle);
        paths_.push_back(std::move(path));
    }
    // Up to the parent; the root's parent is the root.
    void up() {
        if (handles_.size() < 2) return;
        ::CloseHandle(handles_.back());
        handles_.pop_back();
        paths_.pop_back();
    }
    void clear() {
        for (HANDLE handle : handles_) ::CloseHandle(handle);
        handles_.clear();
        paths_.clear();
    }
    // Hands the handles over: the last one apart, the ones above it in `above`.
    HANDLE release(std::vector<void*>& above) {
        HANDLE last = handles_.back();
        handles_.pop_back();
        above.assign(handles_.begin(), handles_.end());
        handles_.clear();
        paths_.clear();
        return last;
    }

private:
    std::vector<HANDLE> handles_;
    std::vector<std::wstring> paths_;
};

// A full path as people write it, without the "\\?\" that lifts the length limit.
std::string shown(const std::wstring& full) {
    if (full.starts_with(LR"(\\?\UNC\)")) return R"(\\)" + win32::narrow(full.substr(8));
    if (full.starts_with(LR"(\\?\)")) return win32::narrow(full.substr(4));
    return win32::narrow(full);
}

struct Closed {
    explicit Closed(HANDLE opened) : handle(opened) {}
    HANDLE handle;
    ~Closed() { ::CloseHandle(handle); }
    Closed(const Closed&) = delete;
    Closed& operator=(const Closed&) = delete;
};

HANDLE openFolder(const std::wstring& path) {
    return ::CreateFileW(path.c_str(), kFolderAccess, kFolderShare, nullptr, OPEN_EXISTING, kOpenItself, nullptr);
}

}  // namespace

// The outcome of one walk, which the constructors turn into the object's state.
struct TrustedPathWalk {
    Way way;
    std::wstring resolved;
    std::wstring name;
    BY_HANDLE_FILE_INFORMATION info{};
    bool exists = false;
    int error = 0;
    const char* refusal = nullptr;
    std::wstring refusedLink;
    std::string refusalDetail;

    void refuse(const char* reason, const std::wstring& link, std::string detail) {
        refusal = reason;
        refusedLink = link;
        refusalDetail = std::move(detail);
    }

    // The caller's own link in a folder no one else can change, read from the very link judged: its
    // target's components come first in `pending`, each walked and judged in its turn. False with
    // the refusal or the error set.
    bool followOwn(const std::wstring& candidate, const BY_HANDLE_FILE_INFORMATION& seen,
                   std::deque<std::wstring>& pending) {
        HANDLE opened = ::CreateFileW(candidate.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, kOpenItself, nullptr);
        if (opened == INVALID_HANDLE_VALUE) {
            error = win32::errnoFromWin32(::GetLastError());
            return false;
        }
        Closed link{opened};
        Look again;
        if (!look(link.handle, again)) {
            error = win32::errnoFromWin32(::GetLastError());
            return false;
        }
        if (!again.link || again.info.dwVolumeSerialNumber != seen.dwVolumeSerialNumber ||
            again.info.nFileIndexHigh != seen.nFileIndexHigh || again.info.nFileIndexLow != seen.nFileIndexLow) {
            // Replaced since it was looked at: whoever did so may change the folder.
            refuse(TrustedPath::kOthersFolderRefusal, candidate, "replaced while it was judged");
            return false;
        }
        win32::Judgement own = win32::judgeOpened(link.handle, win32::Guarded::kLink);
        if (own.standing == win32::Standing::kOthersOwner || own.standing == win32::Standing::kUnknown) {
            refuse(TrustedPath::kOthersLinkRefusal, candidate,
                   own.who.empty() ? "its owner or permissions cannot be read" : "owner " + own.who);
            return false;
        }
        // The folder held for the walk, opened again to read its security: by its path, then checked
        // to be the folder held (the walk's first folder may be the caller's, which may be renamed).
        HANDLE holder = ::CreateFileW(way.path().c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                      OPEN_EXISTING, kOpenItself, nullptr);
        if (holder == INVALID_HANDLE_VALUE) {
            error = win32::errnoFromWin32(::GetLastError());
            return false;
        }
        Closed folder{holder};
        win32::FileIdentity held;
        win32::FileIdentity reopened;
        unsigned long identityError = 0;
        if (!win32::identityOf(way.here(), held, &identityError) ||
            !win32::identityOf(folder.handle, reopened, &identityError)) {
            error = win32::errnoFromWin32(identityError);
            return false;
        }
        if (!(held == reopened)) {
            refuse(TrustedPath::kOthersFolderRefusal, candidate, "its folder was moved while it was judged");
            return false;
        }
        win32::Judgement place = win32::judgeOpened(folder.handle, win32::Guarded::kLinkFolder);
        if (place.standing != win32::Standing::kTrusted) {
            refuse(TrustedPath::kOthersFolderRefusal, candidate,
                   place.standing == win32::Standing::kOthersOwner       ? "folder of " + place.who
                   : place.standing == win32::Standing::kOthersMayChange ? "folder that " + place.who + " may change"
                                                                         : "its folder's permissions cannot be read");
            return false;
        }
        if (own.standing != win32::Standing::kTrusted) {
            refuse(TrustedPath::kChangeableLinkRefusal, candidate, own.who + " may change it");
            return false;
        }
        win32::ReparseTarget target;
        unsigned long readError = 0;
        if (!win32::readReparseTarget(link.handle, target, readError)) {
            error = win32::errnoFromWin32(readError);
            return false;
        }
        // A name with a colon would name a stream, or a drive's working folder.
        std::size_t rootLength = target.kind == win32::ReparseTarget::Kind::kFull ? rootOf(target.path).size() : 0;
        if (target.path.find(L':', rootLength) != std::wstring::npos)
            target.kind = win32::ReparseTarget::Kind::kMalformed;
        switch (target.kind) {
            case win32::ReparseTarget::Kind::kFull: return beginAt(target.path, pending);
            case win32::ReparseTarget::Kind::kRelative: {
                // Relative to the folder that holds the link, ".." as the system takes it: lexically.
                std::deque<std::wstring> parts = componentsOf(target.path, 0);
                if (target.path.starts_with(L'\\')) {
                    std::wstring volume = rootOf(way.path());
                    if (volume.empty() || !beginAt(volume, pending)) {
                        if (error == 0) error = EINVAL;
                        return false;
                    }
                }
                pending.insert(pending.begin(), parts.begin(), parts.end());
                return true;
            }
            case win32::ReparseTarget::Kind::kOtherKind:
                refuse(TrustedPath::kReparsePointRefusal, candidate, "a kind of link not read here");
                return false;
            case win32::ReparseTarget::Kind::kMalformed: break;
        }
        error = EINVAL;
        return false;
    }

    // Starts over at the root of a full path; the components below it come first in `pending`.
    bool beginAt(const std::wstring& full, std::deque<std::wstring>& pending) {
        std::wstring root = rootOf(full);
        if (root.empty()) {
            error = EINVAL;
            return false;
        }
        way.clear();
        HANDLE handle = openFolder(root);
        if (handle == INVALID_HANDLE_VALUE) {
            error = win32::errnoFromWin32(::GetLastError());
            return false;
        }
        way.push(handle, root);
        std::deque<std::wstring> parts = componentsOf(full, root.size());
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return true;
    }

    void run(std::deque<std::wstring> pending, LinkTrust trust) {
        int links = 0;
        while (!pending.empty()) {
            std::wstring part = std::move(pending.front());
            pending.pop_front();
            if (part == L"..") {
                if (!way.single() || way.path() == rootOf(way.path())) {
                    way.up();
                    continue;
                }
                // Above the caller's folder the walk started from (a relative link's ".." there): from
                // the root down to that folder's parent, which its own path names, links resolved.
                std::wstring here;
                DWORD failure = 0;
                if (!finalPathOfHandle(way.here(), here, failure)) {
                    error = win32::errnoFromWin32(failure);
                    return;
                }
                if (!beginAt(parentOf(here), pending)) return;
                continue;
            }
            std::wstring candidate = joined(way.path(), part);
            bool last = pending.empty();
            // The last component is looked at, not held: whoever opens the file opens it itself.
            HANDLE handle = last ? ::CreateFileW(candidate.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                                 OPEN_EXISTING, kOpenItself, nullptr)
                                 : openFolder(candidate);
            if (handle == INVALID_HANDLE_VALUE) {
                DWORD failure = ::GetLastError();
                if (last && failure == ERROR_FILE_NOT_FOUND) {
                    // A file that does not exist yet: its folder is resolved.
                    name = part;
                    resolved = candidate;
                    return;
                }
                error = win32::errnoFromWin32(failure);
                return;
            }
            Look seen;
            bool looked = look(handle, seen);
            DWORD failure = ::GetLastError();
            if (!looked || seen.link || last || (seen.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
                ::CloseHandle(handle);
                handle = INVALID_HANDLE_VALUE;
            }
            if (!looked) {
                error = win32::errnoFromWin32(failure);
                return;
            }
            if (seen.link) {
                if (trust == LinkTrust::kNone) {
                    refuse(TrustedPath::kAnyLinkRefusal, candidate, {});
                    return;
                }
                if (trust == LinkTrust::kCallersOwn) {
                    if (!followOwn(candidate, seen.info, pending)) return;
                    if (++links > TrustedPath::kMaxLinks) {
                        error = ELOOP;
                        return;
                    }
                    continue;
                }
                if (++links > TrustedPath::kMaxLinks) {
                    error = ELOOP;
                    return;
                }
                std::wstring target;
                DWORD targetFailure = 0;
                if (!finalPathOf(candidate, target, targetFailure)) {
                    error = win32::errnoFromWin32(targetFailure);
                    return;
                }
                // The rest of the way goes on from where the link leads, all of it walked again.
                if (!beginAt(target, pending)) return;
                continue;
            }
            if (last) {
                name = part;
                resolved = candidate;
                info = seen.info;
                exists = true;
                return;
            }
            if (handle == INVALID_HANDLE_VALUE) {
                error = ENOTDIR;
                return;
            }
            way.push(handle, candidate);
        }
        // The path ends in its root, or in "..": it names the folder itself.
        name = L".";
        resolved = way.path();
        exists = ::GetFileInformationByHandle(way.here(), &info) != 0;
        if (!exists) error = win32::errnoFromWin32(::GetLastError());
    }
};

TrustedPath::TrustedPath(const std::filesystem::path& path, LinkTrust trust) {
    TrustedPathWalk walk;
    std::deque<std::wstring> pending;
    if (path.empty()) {
        error_ = ENOENT;
        return;
    }
    if (walk.beginAt(win32::longPath(path), pending)) walk.run(std::move(pending), trust);
    take(walk);
}

TrustedPath::TrustedPath(int start, const std::filesystem::path& at, const std::string& relative, LinkTrust trust) {
    std::filesystem::path below(win32::widen(relative));
    if (relative.empty() || below.is_absolute() || below.has_root_name() || below.has_root_directory()) {
        error_ = EINVAL;
        return;
    }
    TrustedPathWalk walk;
    std::deque<std::wstring> pending;
    std::wstring base = win32::longPath(at);
    std::wstring full = win32::longPath(at / below);
    HANDLE process = ::GetCurrentProcess();
    HANDLE held = nullptr;
    if (full.starts_with(joined(base, L""))) {
        // From the folder held open, which the caller trusts.
        if (!::DuplicateHandle(process, win32::handleOf(start), process, &held, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            error_ = win32::errnoFromWin32(::GetLastError());
            return;
        }
        walk.way.push(held, base);
        pending = componentsOf(full, joined(base, L"").size());
        walk.run(std::move(pending), trust);
    } else if (walk.beginAt(full, pending)) {
        // ".." led above it: the way is walked from the root.
        walk.run(std::move(pending), trust);
    } else {
        error_ = walk.error;
        return;
    }
    take(walk);
}

void TrustedPath::take(TrustedPathWalk& walk) {
    error_ = walk.error;
    if (walk.refusal != nullptr) {
        std::string what = shown(walk.refusedLink);
        if (!walk.refusalDetail.empty()) what += " (" + walk.refusalDetail + ")";
        refuse(walk.refusal, what);
    }
    if (!ok() || walk.way.empty()) return;
    folder_ = win32::descriptorOwning(walk.way.release(held_), _O_RDONLY);
    if (folder_ < 0) {
        error_ = errno;
        return;
    }
    name_ = win32::narrow(walk.name);
    resolved_ = std::filesystem::path(walk.resolved);
    if (walk.exists) fill(walk.info, status_);
}

TrustedPath::~TrustedPath() {
    if (folder_ >= 0) ::_close(folder_);
    for (void* handle : held_) ::CloseHandle(handle);
}

TrustedPath::TrustedPath(TrustedPath&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      resolved_(std::move(other.resolved_)),
      status_(other.status_),
      error_(other.error_),
      refusal_(std::move(other.refusal_)),
      refusalReason_(other.refusalReason_),
      held_(std::move(other.held_)) {
    other.held_.clear();
}

void TrustedPath::refuse(const char* reason, const std::string& what) {
    refusalReason_ = reason;
    refusal_ = std::string(reason) + ": " + what;
}

std::string TrustedPath::why() const { return !refusal_.empty() ? refusal_ : std::strerror(error_); }

const char* TrustedPath::callersOwnRule() {
    return "A symbolic link or junction on the way to FILE (a folder's or FILE's own) is followed only\n"
           "when you own it, no one else may change or delete it, and its folder is yours (or the\n"
           "system's) and lets no one else add, delete or rename anything in it; any other link is\n"
           "refused unless --follow-any-link is given, and --no-follow refuses every link.\n";
}

}  // namespace kq

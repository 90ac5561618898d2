#include "tools/kqtagscan/CacheFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/TrustedPath.h"
#include "tools/kqtagscan/CacheFolderNames.h"
#include "tools/kqtagscan/RowCache.h"

namespace kq::scan {

namespace {

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using AccessCall = int (*)(const char*, int);
using UnlinkCall = int (*)(const char*);

struct SystemCalls {
    OpenCall open = nullptr;
    StatCall stat = nullptr;
    StatCall lstat = nullptr;
    AccessCall access = nullptr;
    UnlinkCall unlink = nullptr;
};

// SQLite's own calls, kept when ours replace them; set once, before the first connection.
SystemCalls systemCalls;

using cachefolder::Split;

std::optional<Split> ours(const char* path) { return cachefolder::split(path); }

bool isUid(uid_t uid) { return uid == ::geteuid(); }

}  // namespace

// SQLite's system calls for the names of our caches.
struct CacheFolderCalls {
    // Runs `call` with the folder of a name of ours; -1 with errno ENOENT when the folder is gone.
    template <typename Call>
    static int withFolder(const Split& split, Call call) {
        return cachefolder::withEnrolled(split.id, [&](CacheFolder* folder) {
            if (folder != nullptr) return call(*folder);
            errno = ENOENT;
            return -1;
        });
    }

    static int open(const char* path, int flags, int mode) {
        auto split = ours(path);
        if (!split) return systemCalls.open(path, flags, mode);
        return withFolder(*split, [&](CacheFolder& folder) {
            // The folder itself, which SQLite opens to sync it after removing a journal.
            if (split->name.empty()) return ::openat(folder.fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            return folder.openForSqlite(split->name, flags, mode);
        });
    }

    static int stat(const char* path, struct stat* info) {
        auto split = ours(path);
        if (!split) return systemCalls.stat(path, info);
        return withFolder(*split, [&](CacheFolder& folder) {
            if (split->name.empty()) return ::fstat(folder.fd_, info);
            return ::fstatat(folder.fd_, split->name.c_str(), info, AT_SYMLINK_NOFOLLOW);
        });
    }

    // SQLite resolves links in a database's name with lstat; ours has none to resolve.
    static int lstat(const char* path, struct stat* info) {
        if (!ours(path)) return systemCalls.lstat(path, info);
        errno = ENOENT;
        return -1;
    }

    static int access(const char* path, int mode) {
        auto split = ours(path);
        if (!split) return systemCalls.access(path, mode);
        return withFolder(*split, [&](CacheFolder& folder) {
            return ::faccessat(folder.fd_, split->name.empty() ? "." : split->name.c_str(), mode, 0);
        });
    }

    static int unlink(const char* path) {
        auto split = ours(path);
        if (!split) return systemCalls.unlink(path);
        return withFolder(*split, [&](CacheFolder& folder) {
            if (split->name.empty()) {
                errno = EISDIR;
                return -1;
            }
            return ::unlinkat(folder.fd_, split->name.c_str(), 0);
        });
    }

    // Before any connection opens: SQLite's system calls may not change while one is open.
    static void install() {
        sqlite3_vfs* unix = sqlite3_vfs_find("unix");
        if (unix == nullptr || unix->iVersion < 3 || unix->xSetSystemCall == nullptr) {
            throw CacheError("cannot guard the cache's files (SQLite has no unix file system)");
        }
        systemCalls.open = reinterpret_cast<OpenCall>(unix->xGetSystemCall(unix, "open"));
        systemCalls.stat = reinterpret_cast<StatCall>(unix->xGetSystemCall(unix, "stat"));
        systemCalls.lstat = reinterpret_cast<StatCall>(unix->xGetSystemCall(unix, "lstat"));
        systemCalls.access = reinterpret_cast<AccessCall>(unix->xGetSystemCall(unix, "access"));
        systemCalls.unlink = reinterpret_cast<UnlinkCall>(unix->xGetSystemCall(unix, "unlink"));
        if (!systemCalls.open || !systemCalls.stat || !systemCalls.lstat || !systemCalls.access ||
            !systemCalls.unlink) {
            throw CacheError("cannot guard the cache's files (SQLite's system calls are not its usual ones)");
        }
        bool set = unix->xSetSystemCall(unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open)) == SQLITE_OK &&
                   unix->xSetSystemCall(unix, "stat", reinterpret_cast<sqlite3_syscall_ptr>(&stat)) == SQLITE_OK &&
                   unix->xSetSystemCall(unix, "lstat", reinterpret_cast<sqlite3_syscall_ptr>(&lstat)) == SQLITE_OK &&
                   unix->xSetSystemCall(unix, "access", reinterpret_cast<sqlite3_syscall_ptr>(&access)) == SQLITE_OK &&
                   unix->xSetSystemCall(unix, "unlink", reinterpret_cast<sqlite3_syscall_ptr>(&unlink)) == SQLITE_OK;
        if (!set) throw CacheError("cannot guard the cache's files (SQLite's system calls are not its usual ones)");
    }
};

CacheFolder::CacheFolder(const std::string& cacheFile) {
    static std::once_flag installed;
    std::call_once(installed, [] { CacheFolderCalls::install(); });

    // A handle on the folder, which needs no permission to list it, opened without following a link.
    TrustedPath way = wayTo(takeName(cacheFile, "/"));
    fd_ = ::openat(way.folder(), way.name().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        // A name that became a link since it was resolved says ENOTDIR with O_NOFOLLOW.
        throw CacheError(std::string("cannot open the folder it is in (") + std::strerror(errno) + ")");
    }
    struct stat info {};
    std::string why;
    if (::fstat(fd_, &info) != 0)
        why = std::string("cannot look at the folder it is in (") + std::strerror(errno) + ")";
    // Whoever may rename or remove names in the folder may put another cache in this one's place: the folder's
    // owner, and anyone who may write a folder that is not sticky. In a sticky folder only the cache's owner may.
    else if (!isUid(info.st_uid) && info.st_uid != 0) why = "not trusted: the folder it is in belongs to another user";
    else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
        why = "not trusted: others may write the folder it is in, which is not sticky";
    }
    if (!why.empty()) {
        ::close(fd_);
        throw CacheError(why);
    }
    enroll();
}

CacheFolder::~CacheFolder() {
    withdraw();
    for (int held : held_) ::close(held);
    ::close(fd_);
}

int CacheFolder::look(const char* suffix, struct stat& info) const {
    return ::fstatat(fd_, (name_ + suffix).c_str(), &info, AT_SYMLINK_NOFOLLOW);
}

int CacheFolder::openForReading() const {
    return ::openat(fd_, name_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
}

int CacheFolder::create() const {
    return ::openat(fd_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int CacheFolder::remove(const char* suffix) const { return ::unlinkat(fd_, (name_ + suffix).c_str(), 0); }

void CacheFolder::trust(int fd) {
    struct stat info {};
    std::optional<Identity> identity;
    if (::fstat(fd, &info) == 0) identity = Identity{info.st_dev, info.st_ino};
    trustIdentity(identity);
}

namespace {

// The checks that hold for a cache file and its journals, on the status of the file itself.
std::string whyNotTrustedFile(const struct stat& info) {
    if (!S_ISREG(info.st_mode)) return "not a kqtagscan cache";
    if (!isUid(info.st_uid)) return "not trusted: the cache belongs to another user";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "not trusted: others may write the cache";
    return {};
}

}  // namespace

std::string CacheFolder::whyNotTrusted(int fd) const {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::string("cannot look at the cache (") + std::strerror(errno) + ")";
    return whyNotTrustedFile(info);
}

std::string CacheFolder::whyJournalNotTrusted(const char* suffix) const {
    struct stat journal {};
    if (look(suffix, journal) != 0) return {};
    return whyNotTrustedFile(journal);
}

int CacheFolder::openForSqlite(const std::string& name, int flags, int mode) {
    bool database = false;
    if (!isOurs(name, database)) {
        errno = EACCES;
        return -1;
    }
    int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    struct stat info {};
    std::optional<Identity> identity;
    std::string why;
    if (::fstat(fd, &info) != 0) why = std::string("cannot look at ") + name;
    else {
        identity = Identity{info.st_dev, info.st_ino};
        why = whyNotTrustedFile(info);
    }
    bool checkedFile = false;
    why = judgeOpened(name, database, std::move(why), identity, checkedFile);
    if (why.empty()) return fd;
    if (checkedFile) {
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
    } else {
        ::close(fd);
    }
    errno = EACCES;
    return -1;
}

}  // namespace kq::scan

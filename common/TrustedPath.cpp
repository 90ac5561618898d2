#include "common/TrustedPath.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kq {

namespace {

// Appends the components of `text` in front of what is still to be walked, in their order.
void prependComponents(std::deque<std::string>& pending, const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t slash = text.find('/', start);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_front(std::move(*it));
}

int openRoot() { return ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// What the link held by `link` points to, into `target`: 0, or the errno (ENOENT for an empty
// target, ENAMETOOLONG for one longer than a path may be).
int readLinkTarget(int link, std::string& target) {
    target.assign(PATH_MAX, '\0');
    ssize_t length = ::readlinkat(link, "", target.data(), target.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= target.size()) return ENAMETOOLONG;
    target.resize(static_cast<std::size_t>(length));
    return target.empty() ? ENOENT : 0;
}

// A folder that only the caller or root can change: owned by one of them, and writable by no one
// else unless sticky (where others may add names but not rename the owner's).
bool onlyCallerCanChange(const struct stat& folder) {
    bool owner = folder.st_uid == ::geteuid() || folder.st_uid == 0;
    bool othersWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
    return owner && !othersWrite;
}

}  // namespace

TrustedPath::TrustedPath(const std::filesystem::path& path, LinkTrust trust) {
    start(path);
    if (ok()) resolve(path.native(), trust);
    if (!ok() && folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
    }
}

TrustedPath::TrustedPath(int start, const std::filesystem::path& at, const std::string& relative, LinkTrust trust)
    : resolved_(at) {
    folder_ = ::fcntl(start, F_DUPFD_CLOEXEC, 0);
    if (folder_ < 0 || relative.empty() || relative.front() == '/') error_ = folder_ < 0 ? errno : EINVAL;
    if (ok()) resolve(relative, trust);
    if (!ok() && folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
    }
}

void TrustedPath::start(const std::filesystem::path& path) {
    const std::string& text = path.native();
    if (text.empty()) {
        error_ = ENOENT;
        return;
    }
    if (text.front() == '/') {
        folder_ = openRoot();
        resolved_ = "/";
    } else {
        folder_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::error_code ec;
        resolved_ = std::filesystem::current_path(ec);
        if (ec) error_ = ec.value();
    }
    if (folder_ < 0) error_ = errno;
}

TrustedPath::~TrustedPath() {
    if (folder_ >= 0) ::close(folder_);
}

TrustedPath::TrustedPath(TrustedPath&& other) noexcept
    : folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      resolved_(std::move(other.resolved_)),
      status_(other.status_),
      error_(other.error_),
      refusal_(std::move(other.refusal_)),
      refusalReason_(other.refusalReason_) {}

void TrustedPath::refuse(const char* reason, const std::string& what) {
    refusalReason_ = reason;
    refusal_ = std::string(reason) + ": " + what;
}

std::string TrustedPath::why() const { return !refusal_.empty() ? refusal_ : std::strerror(error_); }

void TrustedPath::resolve(const std::string& text, LinkTrust trust) {
    std::deque<std::string> pending;
    prependComponents(pending, text);
    int links = 0;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (!climb()) return;
            continue;
        }
        if (pending.empty() && !settleOnLast(part)) return;
        if (!step(part, trust, links, pending)) return;
    }
    // The path ends in "..", or in a link to a folder that ends so: it names the folder itself.
    name_ = ".";
    if (::fstat(folder_, &status_) != 0) error_ = errno;
}

bool TrustedPath::climb() {
    int parent = ::openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) {
        error_ = errno;
        return false;
    }
    ::close(folder_);
    folder_ = parent;
    resolved_ = resolved_.parent_path();
    return true;
}

// The last component is looked at, not opened, unless it is a link: whoever opens the file opens
// it here without following a link, so a link put there since is refused.
bool TrustedPath::settleOnLast(const std::string& part) {
    struct stat last {};
    if (::fstatat(folder_, part.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0) {
        error_ = errno;
        if (error_ == ENOENT) arriveMissing(part);
        return false;
    }
    if (S_ISLNK(last.st_mode)) return true;
    arrive(part, last);
    return false;
}

bool TrustedPath::step(const std::string& part, LinkTrust trust, int& links, std::deque<std::string>& pending) {
    // The component itself, never what it points to: the link judged is the link read.
    int fd = ::openat(folder_, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error_ = errno;
        // A file that does not exist yet: its folder is resolved.
        if (error_ == ENOENT && pending.empty()) arriveMissing(part);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error_ = errno;
        ::close(fd);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        judgeLink(info, part, trust, links);
        std::string target;
        if (ok()) error_ = readLinkTarget(fd, target);
        ::close(fd);
        return ok() && followLink(target, pending);
    }
    if (pending.empty()) {
        ::close(fd);
        arrive(part, info);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        ::close(fd);
        error_ = ENOTDIR;
        return false;
    }
    ::close(folder_);
    folder_ = fd;
    resolved_ /= part;
    return true;
}

// The rule `trust` sets for the link `part` of folder_, whose lstat is `link`: a refusal or an
// error where it is not followed.
void TrustedPath::judgeLink(const struct stat& link, const std::string& part, LinkTrust trust, int& links) {
    std::filesystem::path path = resolved_ / part;
    struct stat holder {};
    if (trust == LinkTrust::kCallersOwn && ::fstat(folder_, &holder) != 0) {
        error_ = errno;
    } else if (trust == LinkTrust::kNone) {
        refuse(kAnyLinkRefusal, path.string());
    } else if (trust == LinkTrust::kCallersOwn && link.st_uid != ::geteuid()) {
        refuse(kOthersLinkRefusal, path.string() + " (user " + std::to_string(link.st_uid) + ")");
    } else if (trust == LinkTrust::kCallersOwn && !onlyCallerCanChange(holder)) {
        // The link is the caller's, but whoever may change its folder could have renamed it here.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(holder.st_mode & 07777));
        refuse(kOthersFolderRefusal,
               path.string() + " (folder of user " + std::to_string(holder.st_uid) + ", mode " + mode + ")");
    } else if (++links > kMaxLinks) {
        error_ = ELOOP;
    }
}

// A link's target goes in front of what is still to be walked, from / where it is absolute.
bool TrustedPath::followLink(const std::string& target, std::deque<std::string>& pending) {
    if (target.front() == '/') {
        int root = openRoot();
        if (root < 0) {
            error_ = errno;
            return false;
        }
        ::close(folder_);
        folder_ = root;
        resolved_ = "/";
    }
    prependComponents(pending, target);
    return true;
}

void TrustedPath::arrive(const std::string& part, const struct stat& status) {
    name_ = part;
    status_ = status;
    resolved_ /= part;
}

void TrustedPath::arriveMissing(const std::string& part) {
    error_ = 0;
    arrive(part, {});
}

const char* TrustedPath::callersOwnRule() {
    return "A symbolic link on the way to FILE (a folder's or FILE's own) is followed only when you own\n"
           "it and its folder can be changed by no one but you or root; any other link is refused\n"
           "unless --follow-any-link is given, and --no-follow refuses every link.\n";
}

}  // namespace kq

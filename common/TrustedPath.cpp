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
            int parent = ::openat(folder_, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (parent < 0) {
                error_ = errno;
                return;
            }
            ::close(folder_);
            folder_ = parent;
            resolved_ = resolved_.parent_path();
            continue;
        }
        if (pending.empty()) {
            // The last component is looked at, not opened, unless it is a link: whoever opens the
            // file opens it here without following a link, so a link put there since is refused.
            struct stat last {};
            if (::fstatat(folder_, part.c_str(), &last, AT_SYMLINK_NOFOLLOW) != 0) {
                error_ = errno;
                if (error_ == ENOENT) {
                    error_ = 0;
                    name_ = part;
                    status_ = {};
                    resolved_ /= part;
                }
                return;
            }
            if (!S_ISLNK(last.st_mode)) {
                name_ = part;
                status_ = last;
                resolved_ /= part;
                return;
            }
        }
        // The component itself, never what it points to: the link judged is the link read.
        int fd = ::openat(folder_, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            error_ = errno;
            if (error_ == ENOENT && pending.empty()) {
                // A file that does not exist yet: its folder is resolved.
                error_ = 0;
                name_ = part;
                status_ = {};
                resolved_ /= part;
            }
            return;
        }
        struct stat info {};
        if (::fstat(fd, &info) != 0) {
            error_ = errno;
            ::close(fd);
            return;
        }
        if (S_ISLNK(info.st_mode)) {
            std::filesystem::path link = resolved_ / part;
            struct stat holder {};
            if (trust == LinkTrust::kCallersOwn && ::fstat(folder_, &holder) != 0) {
                error_ = errno;
            } else if (trust == LinkTrust::kNone) {
                refuse(kAnyLinkRefusal, link.string());
            } else if (trust == LinkTrust::kCallersOwn && info.st_uid != ::geteuid()) {
                refuse(kOthersLinkRefusal, link.string() + " (user " + std::to_string(info.st_uid) + ")");
            } else if (trust == LinkTrust::kCallersOwn && !onlyCallerCanChange(holder)) {
                // The link is the caller's, but whoever may change its folder could have renamed it here.
                char mode[8];
                std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(holder.st_mode & 07777));
                refuse(kOthersFolderRefusal,
                       link.string() + " (folder of user " + std::to_string(holder.st_uid) + ", mode " + mode + ")");
            } else if (++links > kMaxLinks) {
                error_ = ELOOP;
            }
            std::string target(PATH_MAX, '\0');
            ssize_t length = refusal_.empty() && error_ == 0 ? ::readlinkat(fd, "", target.data(), target.size()) : 0;
            int readError = errno;
            ::close(fd);
            if (!ok()) return;
            if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
                error_ = length < 0 ? readError : ENAMETOOLONG;
                return;
            }
            target.resize(static_cast<std::size_t>(length));
            if (target.empty()) {
                error_ = ENOENT;
                return;
            }
            if (target.front() == '/') {
                int root = openRoot();
                if (root < 0) {
                    error_ = errno;
                    return;
                }
                ::close(folder_);
                folder_ = root;
                resolved_ = "/";
            }
            prependComponents(pending, target);
            continue;
        }
        if (pending.empty()) {
            ::close(fd);
            name_ = part;
            status_ = info;
            resolved_ /= part;
            return;
        }
        if (!S_ISDIR(info.st_mode)) {
            ::close(fd);
            error_ = ENOTDIR;
            return;
        }
        ::close(folder_);
        folder_ = fd;
        resolved_ /= part;
    }
    // The path ends in "..", or in a link to a folder that ends so: it names the folder itself.
    name_ = ".";
    if (::fstat(folder_, &status_) != 0) error_ = errno;
}

const char* TrustedPath::callersOwnRule() {
    return "A symbolic link on the way to FILE (a folder's or FILE's own) is followed only when you own\n"
           "it and its folder can be changed by no one but you or root; any other link is refused\n"
           "unless --follow-any-link is given, and --no-follow refuses every link.\n";
}

}  // namespace kq

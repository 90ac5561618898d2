#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "common/TrustedPath.h"

namespace kq {

// The top folder of a walk, held open while anything below it is read. Everything below is opened
// relative to it, and the links on the way are followed only as `links` allows, judged one by
// one from descriptors: for a walk that follows no links, a folder of the tree swapped for a link
// since it was listed cannot lead a read outside the tree (to another user's files, say), and for
// one that follows links, only links the caller owns, in folders no one else can change, lead anywhere, whatever the
// path string now resolves to.
class WalkRoot {
public:
    // The folder as named; links in the name itself are followed (they are the caller's). Null,
    // with errno set, when it cannot be opened.
    static std::shared_ptr<const WalkRoot> open(const std::string& path, LinkTrust links = LinkTrust::kNone);
    ~WalkRoot();
    WalkRoot(const WalkRoot&) = delete;
    WalkRoot& operator=(const WalkRoot&) = delete;

    const std::string& path() const { return path_; }
    // Opens a path the walk spelled below this folder (the folder's path joined with names), as
    // openat would with flags; -1 with errno set on failure: EXDEV for a path not below this
    // folder. Following no links, ELOOP when a link is met anywhere on the way (a link at the end
    // is opened itself with O_PATH | O_NOFOLLOW); following the caller's, EPERM when a link that
    // rule refuses is on the way (its reason, a TrustedPath::k...Refusal, in *refusal when given),
    // and a link at the end is followed like the others.
    int openBelow(const std::string& path, int flags, const char** refusal = nullptr) const;
    // lstat of such a path, with the same rule for the way there; -1 with errno set.
    int lookBelow(const std::string& path, struct stat& info, const char** refusal = nullptr) const;

private:
    WalkRoot(std::string path, int fd, LinkTrust links) : path_(std::move(path)), fd_(fd), links_(links) {}
    // Where the part of `path` below this folder begins: the walk joins names to the folder's path
    // with one slash, unless the path ends in one. 0 for a path not below this folder.
    std::size_t startBelow(const std::string& path) const {
        std::size_t prefix = path_.size() + (!path_.empty() && path_.back() == '/' ? 0 : 1);
        if (path.size() <= prefix || path.compare(0, path_.size(), path_) != 0 ||
            (prefix > path_.size() && path[path_.size()] != '/')) {
            return 0;
        }
        return prefix;
    }

    std::string path_;
    int fd_;
    LinkTrust links_;
};

}  // namespace kq

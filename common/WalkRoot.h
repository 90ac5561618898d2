#pragma once

#include <memory>
#include <string>
#include <sys/stat.h>

namespace kq {

// The top folder of a walk that does not follow links, held open while anything below it is
// read. Everything below is opened relative to it and without following a symbolic link on the
// way: a folder of the tree swapped for a link since it was listed cannot lead a read outside the
// tree (to another user's files, say), whatever the path string now resolves to.
class WalkRoot {
public:
    // The folder as named; links in the name itself are followed (they are the caller's). Null,
    // with errno set, when it cannot be opened.
    static std::shared_ptr<const WalkRoot> open(const std::string& path);
    ~WalkRoot();
    WalkRoot(const WalkRoot&) = delete;
    WalkRoot& operator=(const WalkRoot&) = delete;

    const std::string& path() const { return path_; }
    // Opens a path the walk spelled below this folder (the folder's path joined with names), as
    // openat would with flags; -1 with errno set on failure: ELOOP when a link is met anywhere on
    // the way (a link at the end is opened itself with O_PATH | O_NOFOLLOW), EXDEV for a path not
    // below this folder.
    int openBelow(const std::string& path, int flags) const;
    // lstat of such a path, with the same rule for the way there; -1 with errno set.
    int lookBelow(const std::string& path, struct stat& info) const;

private:
    WalkRoot(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::string path_;
    int fd_;
};

}  // namespace kq

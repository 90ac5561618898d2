/*
 * Answers the walk's questions about the file system through POSIX calls: what a directory holds,
 * what a name is, and where an operand really lies. Device and inode from stat become the FileId
 * by which callers can tell that two names lead to the same node. Failures come back as errno
 * values or a false result, not as exceptions.
 */
#include "tools/kqtagscan/DirectoryReader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kq::scan {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Maps the type that readdir gives. Some file systems report DT_UNKNOWN, which is kept apart from
// kOther so that a caller can tell that a look at the name is still needed.
EntryType typeOf(unsigned char type) {
    switch (type) {
        case DT_REG: return EntryType::kFile;
        case DT_DIR: return EntryType::kDirectory;
        case DT_LNK: return EntryType::kLink;
        case DT_UNKNOWN: return EntryType::kUnknown;
        default: return EntryType::kOther;
    }
}

// A stat result always carries the type, so this overload does not return kUnknown.
EntryType typeOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return EntryType::kFile;
    if (S_ISDIR(info.st_mode)) return EntryType::kDirectory;
    if (S_ISLNK(info.st_mode)) return EntryType::kLink;
    return EntryType::kOther;
}

NodeLook lookOf(const struct stat& info) { return NodeLook{typeOf(info), FileId{info.st_dev, info.st_ino}}; }

struct FreeCharArray {
    void operator()(char* text) const { std::free(text); }
};

// The name without links, "." or "..", as the kernel resolves it; empty when it cannot.
std::string resolved(const std::string& path) {
    // With a null second argument realpath allocates the result with malloc, so it must be
    // released with free.
    std::unique_ptr<char, FreeCharArray> text(::realpath(path.c_str(), nullptr));
    return text ? std::string(text.get()) : std::string();
}

std::string lastName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The folder part of a name: "a" gives ".", "/a" gives "/", and "d/a" gives "d".
std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Opens the directory once and reads both its identity and its entries through that descriptor, so
// the two belong to the same directory even if the name is changed meanwhile.
Listing readListing(const std::string& path, bool followLinks, const WalkRoot* root, std::size_t maxEntries) {
    Listing listing;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = root != nullptr ? root->openBelow(path, flags) : ::open(path.c_str(), flags);
    if (fd < 0) {
        listing.error = errno;
        return listing;
    }
    // On success the stream owns fd and DirHandle closes both, so later returns must not close fd.
    // Only the failure branch below still has to.
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        listing.error = errno;
        ::close(fd);
        return listing;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        listing.error = errno;
        return listing;
    }
    listing.id = {info.st_dev, info.st_ino};
    for (;;) {
        // readdir returns null both at the end and on an error; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                listing.error = errno;
                // A partial listing is dropped, so that it cannot pass for the whole directory.
                listing.entries.clear();
                return listing;
            }
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Checked before adding: with maxEntries 2, a directory of two entries is listed and a
        // third sets tooLarge.
        if (listing.entries.size() == maxEntries) {
            listing.tooLarge = true;
            listing.entries.clear();
            return listing;
        }
        listing.entries.push_back({std::move(name), typeOf(entry->d_type)});
    }
    // std::string compares as unsigned bytes.
    std::sort(listing.entries.begin(), listing.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listing;
}

int lookNamed(const std::string& path, NodeLook& look) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return -1;
    look = lookOf(info);
    return 0;
}

int lookBelow(const WalkRoot& root, const std::string& path, NodeLook& look, const char** refusal) {
    struct stat info {};
    if (root.lookBelow(path, info, refusal) != 0) return -1;
    look = lookOf(info);
    return 0;
}

// For a link "d/l" to "/x/f", linkWhereItLies gives the folder d and the name "l"; without it the
// result is the folder /x and the name "f". The outputs are written only on success.
bool placeOfFile(const std::string& path, bool linkWhereItLies, FileId& folder, std::string& name) {
    struct stat own {};
    std::string file = linkWhereItLies && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)
                           ? resolved(folderOf(path)) + "/" + lastName(path)
                           : resolved(path);
    if (file.empty() || file.front() != '/') return false;
    struct stat info {};
    if (::stat(folderOf(file).c_str(), &info) != 0) return false;
    folder = {info.st_dev, info.st_ino};
    name = lastName(file);
    return true;
}

}  // namespace kq::scan

#include "tools/kqtagscan/TreeWalker.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kq::scan {

namespace {

enum class EntryType { kFile, kDirectory, kLink, kOther, kUnknown };

struct Entry {
    std::string name;
    EntryType type;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

using FileId = std::pair<dev_t, ino_t>;

// One open level of the walk: its listing is read whole and the directory closed at once, so the
// depth of a tree never costs file descriptors.
struct Level {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
    FileId id;
};

EntryType typeOf(unsigned char type) {
    switch (type) {
        case DT_REG: return EntryType::kFile;
        case DT_DIR: return EntryType::kDirectory;
        case DT_LNK: return EntryType::kLink;
        case DT_UNKNOWN: return EntryType::kUnknown;
        default: return EntryType::kOther;
    }
}

EntryType typeOf(const struct stat& info) {
    if (S_ISREG(info.st_mode)) return EntryType::kFile;
    if (S_ISDIR(info.st_mode)) return EntryType::kDirectory;
    if (S_ISLNK(info.st_mode)) return EntryType::kLink;
    return EntryType::kOther;
}

std::string joined(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Reads a directory's entries, sorted by name bytes; the error number when it cannot be read.
int readListing(const std::string& path, bool followLinks, Level& level) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return errno;
    DirHandle dir(::fdopendir(fd));
    if (!dir) {
        int error = errno;
        ::close(fd);
        return error;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    level.id = {info.st_dev, info.st_ino};
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) return errno;
            break;
        }
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        level.entries.push_back({std::move(name), typeOf(entry->d_type)});
    }
    // std::string compares as unsigned bytes.
    std::sort(level.entries.begin(), level.entries.end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return 0;
}

}  // namespace

TreeWalker::TreeWalker(bool followLinks, ErrorReporter& errors, FileSink sink)
    : followLinks_(followLinks), errors_(errors), sink_(std::move(sink)) {}

bool TreeWalker::walk(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        errors_.fail(path, errnoText(errno));
        ++counts_.unreadableFiles;
        return true;
    }
    if (S_ISDIR(info.st_mode)) return walkDirectory(path);
    if (!S_ISREG(info.st_mode)) return true;
    ++counts_.filesSeen;
    return sink_(path, true);
}

bool TreeWalker::visitListed(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        errors_.fail(path, errnoText(errno));
        ++counts_.unreadableFiles;
        return true;
    }
    if (!S_ISREG(info.st_mode)) return true;
    ++counts_.filesSeen;
    return sink_(path, true);
}

bool TreeWalker::walkDirectory(const std::string& root) {
    // An explicit stack: a hostile tree may be deeper than the thread's stack allows.
    std::vector<Level> stack;
    std::set<FileId> ancestors;
    auto enter = [&](const std::string& path, bool mayFollow) {
        Level level;
        level.path = path;
        int error = readListing(path, mayFollow || followLinks_, level);
        if (error != 0) {
            errors_.fail(path, errnoText(error));
            ++counts_.unreadableDirectories;
            return;
        }
        if (ancestors.count(level.id) != 0) {
            errors_.note(path, "directory cycle, not entered");
            return;
        }
        ancestors.insert(level.id);
        stack.push_back(std::move(level));
    };
    enter(root, true);
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next == level.entries.size()) {
            ancestors.erase(level.id);
            stack.pop_back();
            continue;
        }
        const Entry& entry = level.entries[level.next++];
        std::string path = joined(level.path, entry.name);
        EntryType type = entry.type;
        bool viaLink = false;
        if (type == EntryType::kLink && !followLinks_) continue;
        if (type == EntryType::kLink || type == EntryType::kUnknown) {
            struct stat info {};
            int result = followLinks_ ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
            if (result != 0) {
                // Gone since the listing, or a dangling link: nothing to read either way.
                if (errno != ENOENT) {
                    errors_.fail(path, errnoText(errno));
                    ++counts_.unreadableFiles;
                }
                continue;
            }
            viaLink = followLinks_;
            type = typeOf(info);
        }
        if (type == EntryType::kDirectory) {
            enter(path, false);  // `level` may dangle from here on
        } else if (type == EntryType::kFile) {
            ++counts_.filesSeen;
            if (!sink_(path, viaLink)) return false;
        }
    }
    return true;
}

}  // namespace kq::scan

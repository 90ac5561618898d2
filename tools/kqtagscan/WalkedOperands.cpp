#include "tools/kqtagscan/WalkedOperands.h"

#include <cstdlib>
#include <memory>

namespace kq::scan {

namespace {

using FileId = WalkedOperands::FileId;

struct FreeCharArray {
    void operator()(char* text) const { std::free(text); }
};

// The name without links, "." or "..", as the kernel resolves it; empty when it cannot.
std::string resolved(const std::string& path) {
    std::unique_ptr<char, FreeCharArray> text(::realpath(path.c_str(), nullptr));
    return text ? std::string(text.get()) : std::string();
}

std::optional<FileId> idOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileId{info.st_dev, info.st_ino};
}

std::string parentOf(const std::string& absolute) {
    std::size_t slash = absolute.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : absolute.substr(0, slash);
}

// The folders a resolved absolute name lies in, from "/" down to its parent; with `itself`, the
// name's own folder too. A folder that cannot be looked at is left out: the name lies in it all
// the same, but no walk can have covered it.
void addFoldersOf(const std::string& absolute, bool itself, std::vector<FileId>& into) {
    if (absolute != "/") {
        for (std::size_t slash = absolute.find('/'); slash != std::string::npos;
             slash = absolute.find('/', slash + 1)) {
            if (auto id = idOf(slash == 0 ? "/" : absolute.substr(0, slash))) into.push_back(*id);
        }
    }
    if (itself) {
        if (auto id = idOf(absolute)) into.push_back(*id);
    }
}

std::string lastName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void WalkedOperands::expect(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) expected_.insert({info.st_dev, info.st_ino});
    }
}

const std::string* WalkedOperands::coveredOrAdd(const std::string& path, const struct stat& info) {
    std::string physical = resolved(path);
    if (physical.empty()) return nullptr;
    std::vector<FileId> containers;
    addFoldersOf(physical, false, containers);
    bool folder = S_ISDIR(info.st_mode);
    std::optional<Place> place;
    // A followed link is walked where it lies: the walk of a folder that holds it reads what it
    // leads to under the link's own name (and the file it names under that name too).
    struct stat own {};
    if (followLinks_ && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)) {
        std::size_t slash = path.rfind('/');
        std::string linkFolder = resolved(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash));
        if (linkFolder.empty()) return nullptr;
        addFoldersOf(linkFolder, true, containers);
        if (auto parent = idOf(linkFolder); parent && !folder) place.emplace(*parent, lastName(path));
    } else if (!folder) {
        if (auto parent = idOf(parentOf(physical))) place.emplace(*parent, lastName(physical));
    }
    if (place) {
        if (auto found = files_.find(*place); found != files_.end()) return &found->second;
    }
    for (const FileId& id : containers) {
        if (auto found = folders_.find(id); found != folders_.end()) return &found->second;
    }
    if (folder) {
        FileId id{info.st_dev, info.st_ino};
        if (auto found = enteredBy_.find(id); found != enteredBy_.end()) return &found->second;
        auto [found, added] = folders_.try_emplace(id, path);
        return added ? nullptr : &found->second;
    }
    if (place) files_.try_emplace(std::move(*place), path);
    return nullptr;
}

}  // namespace kq::scan

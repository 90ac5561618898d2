#include "tools/kqtagscan/WalkedOperands.h"

#include <cstdlib>
#include <memory>
#include <optional>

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

std::string lastName(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// Where the walk of a folder would meet the operand: a folder by its own identity; a file in the
// folder that holds it, once its links and ".." are resolved. With links followed, a link named
// as an operand is met where the link lies, under its own name.
bool WalkedOperands::placeOf(const std::string& path, const struct stat& info, Place& place) const {
    if (S_ISDIR(info.st_mode)) {
        place = {{info.st_dev, info.st_ino}, {}};
        return true;
    }
    struct stat own {};
    std::string file = followLinks_ && ::lstat(path.c_str(), &own) == 0 && S_ISLNK(own.st_mode)
                           ? resolved(folderOf(path)) + "/" + lastName(path)
                           : resolved(path);
    if (file.empty() || file.front() != '/') return false;
    auto folder = idOf(folderOf(file));
    if (!folder) return false;
    place = {*folder, lastName(file)};
    return true;
}

void WalkedOperands::expect(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        struct stat info {};
        Place place;
        if (::stat(path.c_str(), &info) != 0 || !placeOf(path, info, place)) continue;
        if (place.second.empty()) expectedFolders_.insert(place.first);
        else expectedFiles_.insert(std::move(place));
    }
}

const std::string* WalkedOperands::coveredOrAdd(const std::string& path, const struct stat& info) {
    Place place;
    if (!placeOf(path, info, place)) return nullptr;
    if (auto found = walked_.find(place); found != walked_.end()) return &found->second;
    if (auto found = metBy_.find(place); found != metBy_.end()) return &found->second;
    if (!place.second.empty()) walkedFiles_ = true;
    walked_.try_emplace(std::move(place), path);
    return nullptr;
}

}  // namespace kq::scan

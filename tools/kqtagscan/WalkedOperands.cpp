#include "tools/kqtagscan/WalkedOperands.h"

namespace kq::scan {

// Where the walk of a folder would meet the operand: a folder by its own identity; a file in the
// folder that holds it, once its links and ".." are resolved. With links followed, a link named
// as an operand is met where the link lies, under its own name.
bool WalkedOperands::placeOf(const std::string& path, const NodeLook& look, Place& place) const {
    if (look.type == EntryType::kDirectory) {
        place = {look.id, {}};
        return true;
    }
    return placeOfFile(path, followLinks_, place.first, place.second);
}

void WalkedOperands::expect(const std::vector<std::string>& paths) {
    for (const std::string& path : paths) {
        NodeLook look;
        Place place;
        if (lookNamed(path, look) != 0 || !placeOf(path, look, place)) continue;
        if (place.second.empty()) expectedFolders_.insert(place.first);
        else expectedFiles_.insert(std::move(place));
    }
}

const std::string* WalkedOperands::coveredOrAdd(const std::string& path, const NodeLook& look) {
    Place place;
    if (!placeOf(path, look, place)) return nullptr;
    if (auto found = walked_.find(place); found != walked_.end()) return &found->second;
    if (auto found = metBy_.find(place); found != metBy_.end()) return &found->second;
    if (!place.second.empty()) walkedFiles_ = true;
    walked_.try_emplace(std::move(place), path);
    return nullptr;
}

}  // namespace kq::scan

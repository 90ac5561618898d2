#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace kq::scan {

// The operands walked so far, known by the device and inode of their folders rather than by their
// spelling, so that an operand given twice (`top top`, `top top/../top`, a link to it), or lying
// inside an earlier one, is walked once, and an earlier operand met inside a later walk is passed
// over there. Operands keep their order: whatever an earlier one covered stays where it came.
class WalkedOperands {
public:
    using FileId = std::pair<dev_t, ino_t>;

    explicit WalkedOperands(bool followLinks) : followLinks_(followLinks) {}

    // The operands to come, before any is walked: a walk that enters one of their folders (through
    // a followed link, or another mount of it) covers that operand.
    void expect(const std::vector<std::string>& paths);
    // The walk of `operand` entered `folder`.
    void entered(FileId folder, const std::string& operand) {
        if (expected_.count(folder) != 0) enteredBy_.try_emplace(folder, operand);
    }

    // The earlier operand that already covers `path` (whose stat, links followed, is `info`), or
    // null; then `path` counts as walked from now on.
    const std::string* coveredOrAdd(const std::string& path, const struct stat& info);

    // For the walk of a later operand: a folder or a file there that an earlier operand is.
    bool isFolder(FileId folder) const { return folders_.count(folder) != 0; }
    bool isFile(FileId folder, const std::string& name) const {
        return !files_.empty() && files_.count({folder, name}) != 0;
    }

private:
    // Where a file lies: its folder and its name there.
    using Place = std::pair<FileId, std::string>;

    bool followLinks_;
    std::map<FileId, std::string> folders_;    // folder operands, by what they were called
    std::map<Place, std::string> files_;       // file operands
    std::set<FileId> expected_;                // folders of the operands
    std::map<FileId, std::string> enteredBy_;  // those a walk entered, by its operand
};

}  // namespace kq::scan

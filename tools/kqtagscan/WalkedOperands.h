#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tools/kqtagscan/DirectoryReader.h"

namespace kq::scan {

// The operands of a scan, known by the device and inode of their folders rather than by their
// spelling, so that each file is walked once however they overlap: an operand that an earlier one
// already covered (the same folder again, as `top top`, `top top/../top` or a link to it; a folder
// or file that the walk of an earlier one met) is left out, and an earlier operand met inside a
// later walk is passed over there. Operands keep their order: whatever an earlier one covered
// stays where it came. Only what a walk really met counts: an operand inside a folder that an
// earlier walk could not read is walked itself.
class WalkedOperands {
public:
    using FileId = scan::FileId;

    explicit WalkedOperands(bool followLinks) : followLinks_(followLinks) {}

    // All the operands, before any is walked.
    void expect(const std::vector<std::string>& paths);
    // What the walk of `operand` met: a folder (entered, or found unreadable), a regular file in a
    // folder.
    void metFolder(FileId folder, const std::string& operand) {
        if (expectedFolders_.count(folder) != 0) metBy_.try_emplace(Place{folder, {}}, operand);
    }
    void metFile(FileId folder, const std::string& name, const std::string& operand) {
        if (!expectedFiles_.empty() && expectedFiles_.count({folder, name}) != 0) {
            metBy_.try_emplace(Place{folder, name}, operand);
        }
    }

    // The earlier operand that already covers `path` (what a look at it, links followed, found),
    // or null; then `path` counts as walked from now on.
    const std::string* coveredOrAdd(const std::string& path, const NodeLook& look);

    // For the walk of a later operand: a folder or a file there that an earlier operand is.
    bool isFolder(FileId folder) const { return walked_.count(Place{folder, {}}) != 0; }
    bool isFile(FileId folder, const std::string& name) const {
        return walkedFiles_ && walked_.count(Place{folder, name}) != 0;
    }

private:
    // A folder (empty name), or a file by its folder and its name there.
    using Place = std::pair<FileId, std::string>;

    bool placeOf(const std::string& path, const NodeLook& look, Place& place) const;

    bool followLinks_;
    std::set<FileId> expectedFolders_;
    std::set<Place> expectedFiles_;
    std::map<Place, std::string> metBy_;   // operands' places that a walk met, by its operand
    std::map<Place, std::string> walked_;  // operands walked, by what they were called
    bool walkedFiles_ = false;             // whether any of them is a file
};

}  // namespace kq::scan

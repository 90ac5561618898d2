#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/WalkRoot.h"

namespace kq::scan {

// What the walk reads of the file system: listings and looks at names, the same on every platform.
// The POSIX form is DirectoryReader.cpp, the Windows form windows/DirectoryReader.cpp.

// A file's identity: device and inode, or volume serial number and file index.
using FileId = std::pair<std::uint64_t, std::uint64_t>;

enum class EntryType { kFile, kDirectory, kLink, kOther, kUnknown };

struct Entry {
    std::string name;
    EntryType type;
};

struct Listing {
    int error = 0;
    bool tooLarge = false;  // read ahead only up to a size: the walk reads this one itself
    std::vector<Entry> entries;
    FileId id;
};

// What a look at one name found.
struct NodeLook {
    EntryType type = EntryType::kOther;
    FileId id;
};

// A directory's entries, sorted by name bytes; the error number when it cannot be read. Past
// maxEntries it gives up and says so. Below a root, no link is followed on the way; without one,
// the path is opened as named, and its last component is not followed unless followLinks.
Listing readListing(const std::string& path, bool followLinks, const WalkRoot* root, std::size_t maxEntries = SIZE_MAX);

// A name as given, its links followed (stat); -1 with errno set.
int lookNamed(const std::string& path, NodeLook& look);
// A name below a root, with the root's rule for the links on the way; a link at the end is
// looked at itself. -1 with errno set, and the refusal as WalkRoot::lookBelow gives it.
int lookBelow(const WalkRoot& root, const std::string& path, NodeLook& look, const char** refusal = nullptr);

// Where a file named as an operand lies: the identity of the folder that holds it once links and
// ".." are resolved, and its name there. With linkWhereItLies, a link named so is taken where it
// lies, under its own name. False when it cannot be told.
bool placeOfFile(const std::string& path, bool linkWhereItLies, FileId& folder, std::string& name);

}  // namespace kq::scan

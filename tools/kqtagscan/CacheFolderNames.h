#pragma once

// The names SQLite is given for the caches open in this process, shared by the two platforms'
// system calls (CacheFolderSystem.cpp, windows/CacheFolderSystem.cpp) and CacheFolder.cpp.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kq::scan {

class CacheFolder;

namespace cachefolder {

// "<kPrefix><folder id>/<cache name>". No such folder exists; SQLite's calls answer for every name
// that begins so, and hand every other name to the system as SQLite would have.
inline constexpr std::string_view kPrefix = "/.kqtagscan-cache-";

struct Split {
    unsigned id = 0;
    std::string name;  // empty for the folder itself
};

// A name of ours, with "/" as its separator; nothing for any other name.
std::optional<Split> split(std::string_view name);

// The registry of the folders open in this process, by id: SQLite's calls find theirs here.
std::mutex& registryMutex();
// The folder enrolled under `id`, or null; the registry must be locked.
CacheFolder* enrolled(unsigned id);

// Runs `call` with the folder enrolled under `id` (null when there is none), the registry locked
// meanwhile so that the folder cannot go away under the call.
template <typename Call>
auto withEnrolled(unsigned id, Call call) {
    std::lock_guard lock(registryMutex());
    return call(enrolled(id));
}

}  // namespace cachefolder
}  // namespace kq::scan

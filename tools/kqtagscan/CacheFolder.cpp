#include "tools/kqtagscan/CacheFolder.h"

#include <charconv>
#include <cstring>
#include <map>

#include "common/TrustedPath.h"
#include "tools/kqtagscan/CacheFolderNames.h"

// What the two platforms' folders share: the names SQLite is given, which of the folder's files it
// may open, and the verdict on a file it opened. The system calls are CacheFolderSystem.cpp, or
// windows/CacheFolderSystem.cpp.

namespace kq::scan {

namespace {

// The files SQLite makes beside a database; no other name below a cache's folder is opened for it.
constexpr const char* kJournalSuffixes[] = {"-wal", "-shm", "-journal"};

std::mutex registryLock;
std::map<unsigned, CacheFolder*> registry;
unsigned lastId = 0;

}  // namespace

namespace cachefolder {

std::optional<Split> split(std::string_view name) {
    if (!name.starts_with(kPrefix)) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    Split split;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), split.id);
    if (ec != std::errc()) return std::nullopt;
    name.remove_prefix(static_cast<std::size_t>(end - name.data()));
    if (!name.empty()) {
        if (name.front() != '/' || name.find('/', 1) != std::string_view::npos) return std::nullopt;
        split.name = std::string(name.substr(1));
    }
    return split;
}

std::mutex& registryMutex() { return registryLock; }

CacheFolder* enrolled(unsigned id) {
    auto found = registry.find(id);
    return found == registry.end() ? nullptr : found->second;
}

}  // namespace cachefolder

std::string CacheFolder::takeName(const std::string& cacheFile, std::string_view separators) {
    std::size_t slash = cacheFile.find_last_of(separators);
    name_ = slash == std::string::npos ? cacheFile : cacheFile.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") throw CacheError("not a kqtagscan cache");
    file_ = cacheFile;
    if (slash == std::string::npos) return ".";
    // A name right below the root: the folder is the root.
    return cacheFile.substr(0, slash == 0 ? 1 : slash);
}

TrustedPath CacheFolder::wayTo(const std::filesystem::path& folder) {
    // Resolved a name at a time, by the rule for the caller's links, so that a folder on the way
    // swapped for another user's link (or for a link that she could have renamed there) leads nowhere.
    TrustedPath way(folder, LinkTrust::kCallersOwn);
    if (!way.ok()) {
        if (!way.refusal().empty()) throw CacheError("not trusted: " + way.refusal());
        throw CacheError(std::string("cannot open the folder it is in (") + std::strerror(way.error()) + ")");
    }
    return way;
}

void CacheFolder::enroll() {
    std::lock_guard lock(registryLock);
    id_ = ++lastId;
    databaseName_ = std::string(cachefolder::kPrefix) + std::to_string(id_) + "/" + name_;
    registry.emplace(id_, this);
}

void CacheFolder::withdraw() noexcept {
    std::lock_guard lock(registryLock);
    registry.erase(id_);
}

bool CacheFolder::isOurs(const std::string& name, bool& database) const {
    database = name == name_;
    bool journal = false;
    for (const char* suffix : kJournalSuffixes) journal = journal || name == name_ + suffix;
    return database || journal;
}

std::string CacheFolder::judgeOpened(const std::string& name, bool database, std::string why,
                                     const std::optional<Identity>& identity, bool& checkedFile) {
    if (!why.empty() && !database) {
        why = "not trusted: " + file_ + name.substr(name_.size()) + " may be written by others";
    }
    std::lock_guard lock(mutex_);
    checkedFile = trusted_ && identity && *trusted_ == *identity;
    if (why.empty() && database && !checkedFile) why = "not trusted: the cache was replaced after it was checked";
    if (!why.empty()) refusal_ = why;
    return why;
}

void CacheFolder::trustIdentity(const std::optional<Identity>& identity) {
    std::lock_guard lock(mutex_);
    if (identity) trusted_ = identity;
    refusal_.reset();
}

std::optional<std::string> CacheFolder::refusal() const {
    std::lock_guard lock(mutex_);
    return refusal_;
}

}  // namespace kq::scan

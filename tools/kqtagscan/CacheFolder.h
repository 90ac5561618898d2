#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace kq {
class TrustedPath;
}

namespace kq::scan {

class CacheError : public std::exception {
public:
    explicit CacheError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The folder that holds a cache, held open for the whole run. SQLite is given a name of its own for the cache, and
// its system calls for that name are ours: every file it opens there (the cache, its journal, its shared memory) is
// opened below this descriptor, never through a path someone may change meanwhile, and is checked on the very
// descriptor SQLite then uses: a regular file of the caller's that no one else may write, and for the cache, the file
// that was checked first. A folder others may change the names in (another user's, or one others may write that is
// not sticky) is refused.
class CacheFolder {
public:
    // Throws CacheError when the folder cannot be opened or is not trusted.
    explicit CacheFolder(const std::string& cacheFile);
    ~CacheFolder();
    CacheFolder(const CacheFolder&) = delete;
    CacheFolder& operator=(const CacheFolder&) = delete;

    // The name SQLite opens the cache by.
    const std::string& databaseName() const { return databaseName_; }

    // The cache's file (suffix "") or one of its journal files, as the folder holds it now; -1 with errno as the call
    // sets it when there is none.
    int look(const char* suffix, struct stat& info) const;
    // Why the open file of `fd` may not be the cache (another user's, or writable by others); empty when it may.
    std::string whyNotTrusted(int fd) const;
    // Why the journal file with `suffix` beside the cache may not be trusted; empty when it may, or is not there.
    std::string whyJournalNotTrusted(const char* suffix) const;
    // The cache's file opened for reading below the folder, never blocking; -1 with errno.
    int openForReading() const;
    // A new cache file below the folder, readable and writable by its owner only; -1 with errno
    // (EEXIST when there is one).
    int create() const;
    int remove(const char* suffix) const;

    // From now on SQLite may open the cache only while it is this file (the open file of `fd`).
    void trust(int fd);
    // Why the last open by SQLite was refused, if one was.
    std::optional<std::string> refusal() const;

private:
    friend struct CacheFolderCalls;
    // The device and inode, or volume serial number and file index, of a file.
    using Identity = std::pair<std::uint64_t, std::uint64_t>;

    // Takes the cache's name from its path (split at any of `separators`) and returns the folder
    // as spelled ("." for none, the root for a name right below it); throws CacheError when it
    // names no file.
    std::string takeName(const std::string& cacheFile, std::string_view separators);
    // The folder resolved as the caller's; throws CacheError when it is not reached or not trusted.
    static TrustedPath wayTo(const std::filesystem::path& folder);
    // In the registry that SQLite's calls find the folder in, under databaseName().
    void enroll();
    void withdraw() noexcept;
    // Whether SQLite may open `name` in the folder: the cache itself (then `database`) or one of its journals.
    bool isOurs(const std::string& name, bool& database) const;
    // The verdict on a file SQLite opened as `name`, whose own checks said `why` (empty when it passed them): empty
    // when SQLite may use it, else the refusal, kept for refusal(). `checkedFile` says whether it is the file checked
    // first, whose descriptors the platform may have to keep.
    std::string judgeOpened(const std::string& name, bool database, std::string why,
                            const std::optional<Identity>& identity, bool& checkedFile);
    void trustIdentity(const std::optional<Identity>& identity);
    // SQLite's open of `name` in the folder: the descriptor, or -1 with errno.
    int openForSqlite(const std::string& name, int flags, int mode);

    int fd_ = -1;
    std::string file_;  // as the caller named it, for messages
    std::string name_;
    std::string databaseName_;
    unsigned id_ = 0;
    mutable std::mutex mutex_;
    // The file checked.
    std::optional<Identity> trusted_;
    std::optional<std::string> refusal_;
    // Descriptors of the cache that were refused: closing one would drop the locks SQLite holds on that file.
    std::vector<int> held_;
};

}  // namespace kq::scan

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tools/kqtagscan/CacheFolder.h"
#include "tools/kqtagscan/RowFields.h"
#include "tools/kqtagscan/ScanOptions.h"
#include "tools/kqtagscan/TagCheck.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kq::scan {

// What a scan keeps of one file's read: typed fields, from which the output and the summary are formed again.
struct CachedRow {
    RowFields fields;
    TagCheck check;  // --check's answers, when the scan asked
};

// The identity a row is trusted under: the file must still have the same device, inode, size,
// modification and status-change times (on Windows: volume serial number, file index, size, last
// write and change times, in 100 ns steps). A change to any of them means a new read. The scan's look at a file
// gives it (lookAtFile).
struct FileStamp {
    std::int64_t device = 0;
    std::int64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    bool operator==(const FileStamp&) const = default;
};

// Rows of earlier scans in an SQLite database (WAL mode), by path and by the options that shape
// a row (`mode`). The database carries our application_id; a file without it (another program's
// database, a document named by mistake) is refused and left as it is. Our own database, when it
// is damaged, of another layout or written by another version of the program, is emptied and
// rebuilt, never read. It is made readable and writable by its owner only. Whoever can write it can change the
// report, so one that belongs to another user or that others may write is refused, and so is one in a folder where
// others may put another file in its place (CacheFolder); every connection the run opens is to the file that was
// checked. Rows are kept as typed fields and formatted again when read. Several scans may share one cache: SQLite's
// locks keep it whole, and a scan that cannot get the lock in time reads files itself rather than wait.
//
// Lookups go through Readers, one per thread, each with its own connection; store() and
// commit() are for one thread at a time.
class RowCache {
    struct Connection;

public:
    class Reader {
    public:
        ~Reader();
        Reader(Reader&&) noexcept;
        Reader& operator=(Reader&&) noexcept;
        // The stored row, when the file's stamp is still the stored one.
        std::optional<CachedRow> lookup(const std::string& path, const FileStamp& stamp);

    private:
        friend class RowCache;
        Reader(std::unique_ptr<Connection> connection, const std::string& mode);
        std::unique_ptr<Connection> connection_;  // null when it could not be opened: every lookup misses
        const std::string* mode_;
        bool reading_ = false;
    };

    // Throws CacheError when the file is not our cache, is not trusted, or cannot be opened or
    // made at all.
    RowCache(const std::string& file, std::string mode);
    ~RowCache();
    RowCache(const RowCache&) = delete;
    RowCache& operator=(const RowCache&) = delete;

    Reader reader();
    void store(const std::string& path, const FileStamp& stamp, const CachedRow& row);
    // Writes the stored rows, making them visible to other scans; store() does it every 2 000
    // rows or half a second.
    void commit();

    // Whether opening found a database it could not trust and rebuilt it.
    bool rebuilt() const { return rebuilt_; }

    // The layout and program version a database must carry to be read.
    static std::string stampText();

private:
    // Null when it fails, with SQLite's primary result code in *error when given.
    std::unique_ptr<Connection> openConnection(bool writer, int* error = nullptr);
    // The reason an open failed: the folder's refusal when it refused the file, else SQLite's.
    std::string openFailure(int error) const;
    bool validate(Connection& connection);
    void create(Connection& connection);
    void initialise();

    std::string file_;
    CacheFolder folder_;
    std::string mode_;
    bool rebuilt_ = false;
    std::unique_ptr<Connection> writer_;
    struct PendingRow {
        std::string path;
        FileStamp stamp;
        CachedRow row;
    };
    std::vector<PendingRow> pending_;
    std::chrono::steady_clock::time_point firstPending_;
};

// The options a stored row depends on; rows of other options are kept apart.
std::string cacheMode(const ScanOptions& options);

}  // namespace kq::scan

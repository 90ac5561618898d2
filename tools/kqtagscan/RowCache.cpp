#include "tools/kqtagscan/RowCache.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sqlite3.h>
#include <thread>
#include <unistd.h>

#include "common/InputFile.h"

namespace kq::scan {

namespace {

// Bumped whenever the tables or the meaning of a stored row change.
constexpr int kLayout = 2;
// SQLite's application_id of our caches ("KQTS"): a database without it is another program's,
// and is never changed.
constexpr std::uint32_t kApplicationId = 0x4B515453;
constexpr char kApplicationIdPragma[] = "PRAGMA application_id = 1263621203";
static_assert(kApplicationId == 1263621203);
constexpr std::size_t kHeaderSize = 100;
constexpr std::size_t kApplicationIdOffset = 68;
// Rows kept in memory before they are written: few enough that another scan waits little for
// the lock, and written at least this often.
constexpr std::size_t kRowsPerCommit = 2000;
constexpr std::chrono::milliseconds kMaxPendingTime{500};
constexpr int kBusyTimeoutMs = 2000;
constexpr int kBusyRetryMs = 10;

constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rows("
    "  path BLOB NOT NULL, mode TEXT NOT NULL,"
    "  device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
    "  mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    "  kind INTEGER NOT NULL, row_written INTEGER NOT NULL, tagged INTEGER NOT NULL,"
    "  changed INTEGER NOT NULL, version TEXT NOT NULL, text BLOB NOT NULL,"
    "  PRIMARY KEY(path, mode)) WITHOUT ROWID;";

constexpr const char* kLookup =
    "SELECT kind, row_written, tagged, changed, version, text FROM rows"
    " WHERE path = ?1 AND mode = ?2 AND device = ?3 AND inode = ?4 AND size = ?5 AND mtime_ns = ?6 AND ctime_ns = ?7";

constexpr const char* kStore =
    "INSERT OR REPLACE INTO rows(path, mode, device, inode, size, mtime_ns, ctime_ns, kind, row_written, tagged,"
    " changed, version, text) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Resets a statement and its bindings on every way out of a use.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
    ~StatementUse() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* statement_;
};

void bindStamp(sqlite3_stmt* statement, const std::string& path, const std::string& mode, const FileStamp& stamp) {
    sqlite3_bind_blob64(statement, 1, path.data(), path.size(), SQLITE_STATIC);
    sqlite3_bind_text64(statement, 2, mode.data(), mode.size(), SQLITE_STATIC, SQLITE_UTF8);
    sqlite3_bind_int64(statement, 3, stamp.device);
    sqlite3_bind_int64(statement, 4, stamp.inode);
    sqlite3_bind_int64(statement, 5, stamp.size);
    sqlite3_bind_int64(statement, 6, stamp.modifiedNs);
    sqlite3_bind_int64(statement, 7, stamp.changedNs);
}

std::string columnBytes(sqlite3_stmt* statement, int column) {
    const void* data = sqlite3_column_blob(statement, column);
    int size = sqlite3_column_bytes(statement, column);
    if (data == nullptr || size <= 0) return {};
    return std::string(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

enum class CacheFile { kAbsent, kEmpty, kOurs };

// Whoever can write the cache can change the report, so only a cache that no one else may write
// is read: it must belong to the user running the scan and be writable by that user alone. The
// journal files beside it count as the cache too.
void checkTrusted(const std::string& file, const struct stat& info) {
    if (info.st_uid != ::geteuid()) throw CacheError("not trusted: the cache belongs to another user");
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw CacheError("not trusted: others may write the cache");
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        struct stat journal {};
        if (::lstat((file + suffix).c_str(), &journal) != 0) continue;
        if (!S_ISREG(journal.st_mode) || journal.st_uid != ::geteuid() ||
            (journal.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            throw CacheError(std::string("not trusted: ") + file + suffix + " may be written by others");
        }
    }
}

// Tells our cache from anything else by its first bytes alone, before SQLite may write a byte:
// a regular file holding an SQLite database whose application_id is ours, or an empty file.
// Anything else is someone's data, which a mistyped --cache must not destroy.
CacheFile examine(const std::string& file) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0) {
        if (errno == ENOENT) return CacheFile::kAbsent;
        throw CacheError(std::string("cannot look at the cache (") + std::strerror(errno) + ")");
    }
    if (!S_ISREG(info.st_mode)) throw CacheError("not a kqtagscan cache");
    checkTrusted(file, info);
    if (info.st_size == 0) return CacheFile::kEmpty;
    // The file looked at, or nothing: a FIFO or device put in its place is not opened.
    std::string why;
    std::shared_ptr<const InputFile> opened = InputFile::tryOpen(file, InputFile::Links::kRefuse, info, why);
    if (!opened) throw CacheError("cannot read the cache (" + why + ")");
    unsigned char header[kHeaderSize] = {};
    ssize_t got = opened->readAt(0, header, sizeof header);
    static constexpr char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
    if (got < static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) {
        throw CacheError("not a kqtagscan cache");
    }
    const unsigned char* id = header + kApplicationIdOffset;
    std::uint32_t applicationId =
        std::uint32_t{id[0]} << 24 | std::uint32_t{id[1]} << 16 | std::uint32_t{id[2]} << 8 | std::uint32_t{id[3]};
    if (applicationId != kApplicationId) throw CacheError("not a kqtagscan cache");
    return CacheFile::kOurs;
}

// A new cache file, readable and writable by its owner only; SQLite gives its journal files the
// same mode. Another scan may make it at the same moment, which is as good.
void makeFile(const std::string& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return;
        throw CacheError(std::string("cannot make the cache (") + std::strerror(errno) + ")");
    }
    ::close(fd);
}

}  // namespace

struct RowCache::Connection {
    sqlite3* db = nullptr;
    Statement lookup;
    Statement store;
    ~Connection() {
        lookup.reset();
        store.reset();
        sqlite3_close_v2(db);
    }
    bool exec(const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }
    Statement prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
            return nullptr;
        return Statement(statement);
    }
};

std::string cacheMode(const ScanOptions& options) {
    std::string mode = options.format == OutputFormat::kCsv     ? "csv"
                       : options.format == OutputFormat::kJsonl ? "jsonl"
                                                                : "kq";
    if (options.check) mode += " check";
    if (options.png) mode += " png";
    if (options.fast) mode += " fast";
    return mode;
}

FileStamp FileStamp::of(const struct stat& info) {
    return FileStamp{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
}

std::string RowCache::stampText() { return "kqtagscan row cache " + std::to_string(kLayout) + ", kqtag " KQ_VERSION; }

RowCache::RowCache(const std::string& file, std::string mode) : file_(file), mode_(std::move(mode)) {
    // SQLite keeps memory statistics under one process-wide mutex taken by every allocation,
    // on which the workers' lookups queue; nothing here reads them. Only possible before SQLite
    // starts, so once per process.
    static std::once_flag unmetered;
    std::call_once(unmetered, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    CacheFile found = examine(file_);
    if (found == CacheFile::kAbsent) {
        makeFile(file_);
        found = examine(file_);
    }
    if (found != CacheFile::kOurs) initialise();
    int error = SQLITE_OK;
    writer_ = openConnection(true, &error);
    if (writer_ && validate(*writer_)) return;
    rebuilt_ = true;
    if (writer_) {
        // Rebuilt under the write lock; another scan may have done it meanwhile. A lock that
        // stays taken is no sign of damage, so the file is not touched then.
        if (!writer_->exec("BEGIN IMMEDIATE")) throw CacheError("cache is locked by another scan");
        if (!validate(*writer_)) create(*writer_);
        if (writer_->exec("COMMIT") && validate(*writer_)) return;
        writer_->exec("ROLLBACK");
    } else if (error != SQLITE_NOTADB && error != SQLITE_CORRUPT) {
        throw CacheError(std::string("cannot open cache (") + sqlite3_errstr(error) + ")");
    }
    // Our own cache, damaged past what SQLite can use: it goes, with its journal files.
    writer_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (::unlink((file_ + suffix).c_str()) != 0 && errno != ENOENT) throw CacheError("cannot remove damaged cache");
    }
    makeFile(file_);
    initialise();
    writer_ = openConnection(true);
    if (!writer_ || !validate(*writer_)) throw CacheError("cannot create cache");
}

// Marks a new, empty cache as ours and makes its tables, in one transaction and before it turns
// to WAL, so that its first bytes on disk already carry the mark.
void RowCache::initialise() {
    std::unique_ptr<Connection> connection = openConnection(false);
    if (!connection) throw CacheError("cannot open cache");
    if (!connection->exec("BEGIN IMMEDIATE")) throw CacheError("cache is locked by another scan");
    // Another scan that started at the same moment may have made it already.
    Statement id = connection->prepare("PRAGMA application_id");
    bool marked = id && sqlite3_step(id.get()) == SQLITE_ROW &&
                  static_cast<std::uint32_t>(sqlite3_column_int64(id.get(), 0)) == kApplicationId;
    id.reset();
    if (!marked) create(*connection);
    if (!connection->exec("COMMIT")) throw CacheError("cannot create cache");
}

RowCache::~RowCache() {
    try {
        commit();
    } catch (...) {}
}

std::unique_ptr<RowCache::Connection> RowCache::openConnection(bool writer, int* error) {
    auto connection = std::make_unique<Connection>();
    // The file exists by now, made by us with its mode; a link put in its place is not followed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    auto failed = [&](int code) {
        if (error) *error = code;
        return nullptr;
    };
    int opened = sqlite3_open_v2(file_.c_str(), &connection->db, flags, nullptr);
    if (opened != SQLITE_OK) return failed(opened);
    sqlite3_busy_timeout(connection->db, kBusyTimeoutMs);
    if (writer) {
        // The journal mode lives in the file; readers then share it. Switching a new database to
        // it needs the file to itself and SQLite does not wait for that, so scans started
        // together over a new cache take turns here.
        int code = SQLITE_BUSY;
        for (int waited = 0; waited <= kBusyTimeoutMs; waited += kBusyRetryMs) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(connection->db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr) == SQLITE_OK) {
                Statement pragma(raw);
                if (sqlite3_step(pragma.get()) == SQLITE_ROW) {
                    code = SQLITE_OK;
                    break;
                }
            }
            code = sqlite3_extended_errcode(connection->db) & 0xFF;
            if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kBusyRetryMs));
        }
        if (code != SQLITE_OK) return failed(code);
        // A crash loses at most the last rows, never the database.
        connection->exec("PRAGMA synchronous=NORMAL");
    }
    return connection;
}

// A database is read only when it says it is ours, of this layout and version.
bool RowCache::validate(Connection& connection) {
    connection.lookup.reset();
    connection.store.reset();
    Statement stamp = connection.prepare("SELECT value FROM meta WHERE key = 'stamp'");
    if (!stamp) return false;
    bool ours = sqlite3_step(stamp.get()) == SQLITE_ROW && columnBytes(stamp.get(), 0) == stampText();
    stamp.reset();
    if (!ours) return false;
    connection.store = connection.prepare(kStore);
    connection.lookup = connection.prepare(kLookup);
    return connection.store && connection.lookup;
}

void RowCache::create(Connection& connection) {
    connection.lookup.reset();
    connection.store.reset();
    connection.exec("DROP TABLE IF EXISTS rows");
    connection.exec("DROP TABLE IF EXISTS meta");
    connection.exec(kApplicationIdPragma);
    connection.exec(kCreate);
    Statement stamp = connection.prepare("INSERT INTO meta(key, value) VALUES('stamp', ?1)");
    if (!stamp) return;
    std::string text = stampText();
    sqlite3_bind_text64(stamp.get(), 1, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_step(stamp.get());
}

RowCache::Reader RowCache::reader() {
    std::unique_ptr<Connection> connection = openConnection(false);
    if (connection) connection->lookup = connection->prepare(kLookup);
    if (connection && !connection->lookup) connection.reset();
    return Reader(std::move(connection), mode_);
}

RowCache::Reader::Reader(std::unique_ptr<Connection> connection, const std::string& mode)
    : connection_(std::move(connection)), mode_(&mode) {}

RowCache::Reader::~Reader() = default;
RowCache::Reader::Reader(Reader&&) noexcept = default;
RowCache::Reader& RowCache::Reader::operator=(Reader&&) noexcept = default;

std::optional<CachedRow> RowCache::Reader::lookup(const std::string& path, const FileStamp& stamp) {
    if (!connection_) return std::nullopt;
    // One read transaction for the reader's whole life: a lookup then costs no file locking, and
    // the rows seen are those of one moment, whatever other scans write meanwhile.
    if (!reading_) reading_ = connection_->exec("BEGIN");
    sqlite3_stmt* statement = connection_->lookup.get();
    StatementUse use(statement);
    bindStamp(statement, path, *mode_, stamp);
    // Anything but a clean row (busy, damage found now) is a miss: the file is read.
    if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
    int kind = sqlite3_column_int(statement, 0);
    if (kind < static_cast<int>(ExtensionKind::kUnknown) || kind > static_cast<int>(ExtensionKind::kPng)) {
        return std::nullopt;
    }
    CachedRow row;
    row.kind = static_cast<ExtensionKind>(kind);
    row.rowWritten = sqlite3_column_int(statement, 1) != 0;
    row.tagged = sqlite3_column_int(statement, 2) != 0;
    row.changedSinceOptimized = sqlite3_column_int(statement, 3) != 0;
    row.version = columnBytes(statement, 4);
    row.text = columnBytes(statement, 5);
    return row;
}

void RowCache::store(const std::string& path, const FileStamp& stamp, const CachedRow& row) {
    if (!writer_ || !writer_->store) return;
    if (pending_.empty()) firstPending_ = std::chrono::steady_clock::now();
    pending_.push_back(PendingRow{path, stamp, row});
    if (pending_.size() >= kRowsPerCommit || std::chrono::steady_clock::now() - firstPending_ > kMaxPendingTime) {
        commit();
    }
}

// Rows wait in memory and go in one short write transaction, so that the write lock, which
// every scan sharing the database needs, is held for milliseconds rather than for the reading.
void RowCache::commit() {
    if (!writer_ || !writer_->store || pending_.empty()) return;
    std::vector<PendingRow> rows = std::move(pending_);
    pending_.clear();
    // Another scan holding the lock past the busy timeout, or a full disk: these rows are not
    // kept, and their files are read again next time.
    if (!writer_->exec("BEGIN IMMEDIATE")) return;
    sqlite3_stmt* statement = writer_->store.get();
    for (const PendingRow& pending : rows) {
        StatementUse use(statement);
        const CachedRow& row = pending.row;
        bindStamp(statement, pending.path, mode_, pending.stamp);
        sqlite3_bind_int(statement, 8, static_cast<int>(row.kind));
        sqlite3_bind_int(statement, 9, row.rowWritten ? 1 : 0);
        sqlite3_bind_int(statement, 10, row.tagged ? 1 : 0);
        sqlite3_bind_int(statement, 11, row.changedSinceOptimized ? 1 : 0);
        sqlite3_bind_text64(statement, 12, row.version.data(), row.version.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_blob64(statement, 13, row.text.data(), row.text.size(), SQLITE_STATIC);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            writer_->exec("ROLLBACK");
            return;
        }
    }
    if (!writer_->exec("COMMIT")) writer_->exec("ROLLBACK");
}

}  // namespace kq::scan

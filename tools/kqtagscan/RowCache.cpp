#include "tools/kqtagscan/RowCache.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <sqlite3.h>
#include <thread>

#include "common/SystemFiles.h"
#include "report/ReportColumns.h"

namespace kq::scan {

namespace {

// Bumped whenever the tables or the meaning of a stored row change.
constexpr int kLayout = 3;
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

// A row is its file's typed fields: the flag, the version's parts, one integer per number or switch column (NULL
// where the row has none), the columns that read "<error>" as bits, and --check's answers (NULL, 0 or 1).
constexpr const char* kCreate =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS rows("
    "  path BLOB NOT NULL, mode TEXT NOT NULL,"
    "  device INTEGER NOT NULL, inode INTEGER NOT NULL, size INTEGER NOT NULL,"
    "  mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    "  optimized INTEGER NOT NULL,"
    "  version_major INTEGER, version_minor INTEGER, version_build INTEGER, version_product INTEGER,"
    "  last_optimized_size INTEGER, current_size INTEGER, allow_jpeg INTEGER, crop INTEGER, flatten INTEGER,"
    "  allow_resizing INTEGER, delete_piece_info INTEGER, dpi INTEGER, target_width INTEGER, target_height INTEGER,"
    "  jpeg_quality INTEGER, errors INTEGER NOT NULL,"
    "  changed_since_optimized INTEGER, copies_disagree INTEGER,"
    "  PRIMARY KEY(path, mode)) WITHOUT ROWID;";

// The selected columns: the flag (0), the version (1-4), report column c (4 to 14) at c + 1, the error bits (16)
// and the check's answers (17, 18).
constexpr const char* kLookup =
    "SELECT optimized, version_major, version_minor, version_build, version_product, last_optimized_size,"
    " current_size, allow_jpeg, crop, flatten, allow_resizing, delete_piece_info, dpi, target_width, target_height,"
    " jpeg_quality, errors, changed_since_optimized, copies_disagree FROM rows"
    " WHERE path = ?1 AND mode = ?2 AND device = ?3 AND inode = ?4 AND size = ?5 AND mtime_ns = ?6 AND ctime_ns = ?7";
constexpr int kFirstNumberColumn = report::kLastOptimizedSize;
constexpr int kSelectedOfColumn = 1;  // report column c is selected at c + 1
constexpr int kSelectedErrors = 16;
constexpr int kSelectedChanged = 17;
constexpr int kSelectedCopies = 18;

// Parameters after the key (1 to 7): the flag (8), the version (9-12), report column c at c + 9, the error bits
// (24) and the answers (25, 26).
constexpr const char* kStore =
    "INSERT OR REPLACE INTO rows(path, mode, device, inode, size, mtime_ns, ctime_ns, optimized, version_major,"
    " version_minor, version_build, version_product, last_optimized_size, current_size, allow_jpeg, crop, flatten,"
    " allow_resizing, delete_piece_info, dpi, target_width, target_height, jpeg_quality, errors,"
    " changed_since_optimized, copies_disagree)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23,"
    " ?24, ?25, ?26)";
constexpr int kBoundOfColumn = 9;  // report column c is bound at c + 9
constexpr int kBoundErrors = 24;
constexpr int kBoundChanged = 25;
constexpr int kBoundCopies = 26;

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

struct Descriptor {
    int fd;
    explicit Descriptor(int opened) : fd(opened) {}
    ~Descriptor() {
        if (fd >= 0) closeDescriptor(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

// Tells our cache from anything else by its first bytes alone, before SQLite may write a byte:
// a regular file holding an SQLite database whose application_id is ours, or an empty file.
// Anything else is someone's data, which a mistyped --cache must not destroy. Whoever can write
// the cache can change the report, so it must be the caller's and writable by the caller alone;
// the journal files beside it count as the cache too. What is checked is the open file, which
// becomes the only one SQLite may open under the cache's name.
CacheFile examine(CacheFolder& folder, const std::string& file) {
    struct stat named {};
    if (folder.look("", named) != 0) {
        if (errno == ENOENT) return CacheFile::kAbsent;
        throw CacheError(std::string("cannot look at the cache (") + std::strerror(errno) + ")");
    }
    // A FIFO or device in its place is not opened.
    if (!S_ISREG(named.st_mode)) throw CacheError("not a kqtagscan cache");
    Descriptor opened(folder.openForReading());
    if (opened.fd < 0) throw CacheError(std::string("cannot read the cache (") + std::strerror(errno) + ")");
    if (std::string why = folder.whyNotTrusted(opened.fd); !why.empty()) throw CacheError(why);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
        if (!folder.whyJournalNotTrusted(suffix).empty()) {
            throw CacheError("not trusted: " + file + suffix + " may be written by others");
        }
    }
    folder.trust(opened.fd);
    unsigned char header[kHeaderSize] = {};
    ssize_t got = readAtOffset(opened.fd, header, sizeof header, 0);
    if (got == 0) return CacheFile::kEmpty;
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
void makeFile(const CacheFolder& folder) {
    Descriptor made(folder.create());
    if (made.fd < 0 && errno != EEXIST) {
        throw CacheError(std::string("cannot make the cache (") + std::strerror(errno) + ")");
    }
}

// A stored integer, or none; false when the column holds anything but an integer or NULL.
bool storedInteger(sqlite3_stmt* statement, int column, std::optional<std::int64_t>& value) {
    switch (sqlite3_column_type(statement, column)) {
        case SQLITE_NULL: value.reset(); return true;
        case SQLITE_INTEGER: value = sqlite3_column_int64(statement, column); return true;
        default: return false;
    }
}

bool storedAnswer(sqlite3_stmt* statement, int column, std::optional<bool>& answer) {
    std::optional<std::int64_t> value;
    if (!storedInteger(statement, column, value) || (value && *value != 0 && *value != 1)) return false;
    answer = value ? std::optional<bool>(*value == 1) : std::nullopt;
    return true;
}

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max();
}

// The typed fields of a selected row; none when any is not of its type and range.
std::optional<CachedRow> storedRow(sqlite3_stmt* statement) {
    CachedRow row;
    RowFields& fields = row.fields;
    std::optional<std::int64_t> optimized;
    if (!storedInteger(statement, 0, optimized) || !optimized || (*optimized != 0 && *optimized != 1)) {
        return std::nullopt;
    }
    fields.optimized = *optimized == 1;
    std::optional<std::int64_t> parts[4];
    for (int part = 0; part < 4; ++part) {
        if (!storedInteger(statement, 1 + part, parts[part])) return std::nullopt;
    }
    if (parts[0] || parts[1] || parts[2] || parts[3]) {
        if (!parts[0] || !parts[1] || !parts[2] || !parts[3]) return std::nullopt;
        if (!fitsInt32(*parts[0]) || !fitsInt32(*parts[1]) || !fitsInt32(*parts[2])) return std::nullopt;
        if (*parts[3] < 0 || *parts[3] > static_cast<std::int64_t>(RowFields::Product::kUnknown)) return std::nullopt;
        fields.version =
            RowFields::Version{static_cast<std::int32_t>(*parts[0]), static_cast<std::int32_t>(*parts[1]),
                               static_cast<std::int32_t>(*parts[2]), static_cast<RowFields::Product>(*parts[3])};
    }
    for (int column = kFirstNumberColumn; column < static_cast<int>(fields.numbers.size()); ++column) {
        if (!storedInteger(statement, column + kSelectedOfColumn, fields.numbers[static_cast<std::size_t>(column)])) {
            return std::nullopt;
        }
    }
    std::optional<std::int64_t> errors;
    if (!storedInteger(statement, kSelectedErrors, errors) || !errors || *errors < 0 ||
        *errors > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    fields.errors = static_cast<std::uint32_t>(*errors);
    if (!storedAnswer(statement, kSelectedChanged, row.check.changedSinceOptimized) ||
        !storedAnswer(statement, kSelectedCopies, row.check.copiesDisagree) || !fields.wellFormed()) {
        return std::nullopt;
    }
    return row;
}

void bindInteger(sqlite3_stmt* statement, int parameter, const std::optional<std::int64_t>& value) {
    if (value) sqlite3_bind_int64(statement, parameter, *value);
    else sqlite3_bind_null(statement, parameter);
}

void bindRow(sqlite3_stmt* statement, const CachedRow& row) {
    const RowFields& fields = row.fields;
    sqlite3_bind_int(statement, 8, fields.optimized ? 1 : 0);
    if (fields.version) {
        sqlite3_bind_int64(statement, 9, fields.version->major);
        sqlite3_bind_int64(statement, 10, fields.version->minor);
        sqlite3_bind_int64(statement, 11, fields.version->build);
        sqlite3_bind_int64(statement, 12, static_cast<std::int64_t>(fields.version->product));
    }
    for (int column = kFirstNumberColumn; column < static_cast<int>(fields.numbers.size()); ++column) {
        bindInteger(statement, column + kBoundOfColumn, fields.numbers[static_cast<std::size_t>(column)]);
    }
    sqlite3_bind_int64(statement, kBoundErrors, fields.errors);
    auto answer = [](const std::optional<bool>& value) {
        return value ? std::optional<std::int64_t>(*value ? 1 : 0) : std::nullopt;
    };
    bindInteger(statement, kBoundChanged, answer(row.check.changedSinceOptimized));
    bindInteger(statement, kBoundCopies, answer(row.check.copiesDisagree));
}

// SQLite's configuration, which must come before its first use in the process.
const std::string& sqliteReady(const std::string& file) {
    // SQLite keeps memory statistics under one process-wide mutex taken by every allocation,
    // on which the workers' lookups queue; nothing here reads them.
    static std::once_flag unmetered;
    std::call_once(unmetered, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
    return file;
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

std::string RowCache::stampText() { return "kqtagscan row cache " + std::to_string(kLayout) + ", kqtag " KQ_VERSION; }

RowCache::RowCache(const std::string& file, std::string mode)
    : file_(file), folder_(sqliteReady(file)), mode_(std::move(mode)) {
    CacheFile found = examine(folder_, file_);
    if (found == CacheFile::kAbsent) {
        makeFile(folder_);
        found = examine(folder_, file_);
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
    } else if ((error != SQLITE_NOTADB && error != SQLITE_CORRUPT) || folder_.refusal()) {
        throw CacheError(openFailure(error));
    }
    // Our own cache, damaged past what SQLite can use: it goes, with its journal files.
    writer_.reset();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        if (folder_.remove(suffix) != 0 && errno != ENOENT) throw CacheError("cannot remove damaged cache");
    }
    makeFile(folder_);
    if (examine(folder_, file_) == CacheFile::kAbsent) throw CacheError("cannot create cache");
    initialise();
    writer_ = openConnection(true, &error);
    if (!writer_) throw CacheError(openFailure(error));
    if (!validate(*writer_)) throw CacheError("cannot create cache");
}

std::string RowCache::openFailure(int error) const {
    if (auto refusal = folder_.refusal()) return *refusal;
    return std::string("cannot open cache (") + sqlite3_errstr(error) + ")";
}

// Marks a new, empty cache as ours and makes its tables, in one transaction and before it turns
// to WAL, so that its first bytes on disk already carry the mark.
void RowCache::initialise() {
    int error = SQLITE_OK;
    std::unique_ptr<Connection> connection = openConnection(false, &error);
    if (!connection) throw CacheError(openFailure(error));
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
    // The file exists by now, made by us with its mode; its name leads through the folder to the file checked.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    auto failed = [&](int code) {
        if (error) *error = code;
        return nullptr;
    };
    int opened = sqlite3_open_v2(folder_.databaseName().c_str(), &connection->db, flags, nullptr);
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
    // Anything but a clean row of well-formed fields (busy, damage found now, a value out of its column's range) is
    // a miss: the file is read.
    if (sqlite3_step(statement) != SQLITE_ROW) return std::nullopt;
    return storedRow(statement);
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
        bindStamp(statement, pending.path, mode_, pending.stamp);
        bindRow(statement, pending.row);
        if (sqlite3_step(statement) != SQLITE_DONE) {
            writer_->exec("ROLLBACK");
            return;
        }
    }
    if (!writer_->exec("COMMIT")) writer_->exec("ROLLBACK");
}

}  // namespace kq::scan

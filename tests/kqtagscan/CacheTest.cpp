/*
 * Runs the real scanner with a row cache over a temporary tree and checks two things after each
 * run: the output equals that of a scan without the cache, and the summary names the expected
 * number of files served from it. A first run fills the cache; the tests then change the tree, the
 * cache file, its permissions or its stored rows, and scan again. Most run once for each output
 * format. The last one starts the scanner itself, to stop it with a signal partway.
 */
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::runScanner;
using test::ScanTree;

const fs::path kExamples = KQ_EXAMPLES_DIR;

// The line break is part of the match: without it a count of 1 would also be found in a line that
// says 12.
std::string fromCacheLine(std::size_t count) { return "  files from cache: " + std::to_string(count) + "\n"; }

// Every kind the scanner reads, twice over in two directories, and a file with no row.
class CacheTest : public ::testing::TestWithParam<std::string> {
protected:
    // Six files in two directories make the 12 rows the tests count on; notes.txt adds none.
    void SetUp() override {
        for (const char* name : {"budget.xls", "letter.docx", "photo-tagged.jpg", "report-tagged.pdf", "slides.ppt",
                                 "report-untagged.pdf"}) {
            tree_.copy(kExamples / name, std::string("docs/a/") + name);
            tree_.copy(kExamples / name, std::string("docs/b/") + name);
        }
        tree_.write("docs/notes.txt", "no row");
    }

    // The operand goes last, after the extra options.
    std::vector<std::string> arguments(std::vector<std::string> extra) const {
        std::vector<std::string> all = {"--no-progress", "--format", GetParam(), "-j", "4"};
        all.insert(all.end(), extra.begin(), extra.end());
        all.push_back("docs");
        return all;
    }
    // The cache lies in the tree's root, beside "docs" and not in it, so the scan does not walk
    // over its own cache.
    ProgramResult cached() { return runScanner(arguments({"--summary", "--cache", "cache.db"}), tree_.root()); }
    ProgramResult full() { return runScanner(arguments({}), tree_.root()); }

    // The rescan prints what a scan without the cache prints, taking `hits` rows from it.
    void expectRescan(std::size_t hits) {
        // This run also stores what it read, so calls build on each other: the first on a new
        // cache expects 0, and the same call repeated expects 12.
        ProgramResult rescan = cached();
        ProgramResult reference = full();
        ASSERT_EQ(rescan.exitCode, 0) << rescan.err;
        EXPECT_EQ(rescan.out, reference.out);
        EXPECT_NE(rescan.err.find(fromCacheLine(hits)), std::string::npos) << rescan.err;
    }

    fs::path file(const std::string& relative) const { return tree_.root() / relative; }

    ScanTree tree_;
};

TEST_P(CacheTest, RescanReadsOnlyWhatChangedAndPrintsWhatAFullScanPrints) {
    expectRescan(0);
    expectRescan(12);

    // Changed (another file's bytes), added, removed and renamed.
    fs::copy_file(kExamples / "slides.ppt", file("docs/a/budget.xls"), fs::copy_options::overwrite_existing);
    tree_.copy(kExamples / "letter.doc", "docs/a/new.doc");
    fs::remove(file("docs/b/slides.ppt"));
    fs::rename(file("docs/b/letter.docx"), file("docs/b/renamed.docx"));
    fs::rename(file("docs/a/report-tagged.pdf"), file("docs/b/moved.pdf"));
    // There are still 12 files, one added and one removed. Four are read: the overwritten
    // budget.xls, new.doc, and the two renamed files, since a row is found by its path and not by
    // its content. That leaves 8 from the cache.
    expectRescan(8);
    expectRescan(12);
}

TEST_P(CacheTest, ABytePatchedUnderAKeptSizeAndTimeIsReadAgain) {
    expectRescan(0);
    // The JPEG tag's payload byte: optimized, quality 8 becomes optimized, quality 5.
    fs::path photo = file("docs/a/photo-tagged.jpg");
    std::string bytes;
    {
        std::ifstream in(photo, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The explicit length keeps the zero byte in the search string; without it the constructor
    // would stop after "KQVL".
    std::size_t tag = bytes.find(std::string("KQVL\0", 5));
    ASSERT_NE(tag, std::string::npos);
    ASSERT_EQ(static_cast<unsigned char>(bytes[tag + 5]), 0x81);
    struct stat before {};
    ASSERT_EQ(::stat(photo.c_str(), &before), 0);
    bytes[tag + 5] = 0x51;
    {
        std::ofstream out(photo, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Size, inode and modification time are now as before. What still differs is the status change
    // time, which the system sets on each write and which utimensat cannot put back.
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    expectRescan(11);
}

TEST_P(CacheTest, RowsOfOtherOptionsAreNotServed) {
    ASSERT_EQ(cached().exitCode, 0);
    // Rows cached for one format must not serve another, so any format that differs from the
    // parameter will do: "kq" is tried against "csv", the other two against "kq".
    std::string other = GetParam() == "kq" ? "csv" : "kq";
    ProgramResult rescan =
        runScanner({"--no-progress", "--summary", "--format", other, "--cache", "cache.db", "docs"}, tree_.root());
    ProgramResult reference = runScanner({"--no-progress", "--format", other, "docs"}, tree_.root());
    EXPECT_EQ(rescan.out, reference.out);
    EXPECT_NE(rescan.err.find(fromCacheLine(0)), std::string::npos) << rescan.err;
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// An SQLite database of another program, made the way that program would.
void writeForeignDatabase(const fs::path& path, const char* sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // A failed ASSERT returns from the function at once, so the handle is owned by a guard that
    // closes it on that path too.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr), SQLITE_OK);
}

TEST_P(CacheTest, AFileThatIsNotOurCacheIsRefusedAndLeftAsItWas) {
    // A slip of the keyboard names a document, a report or another program's database.
    tree_.copy(kExamples / "letter.doc", "letter.doc");
    tree_.write("report.csv", "Directory,Name\r\n\"docs\",\"a.doc\"\r\n");
    tree_.write("noise.bin", std::string(4096, 'x'));
    // A valid 16-byte SQLite signature, its zero byte included, followed by junk up to 4096 bytes:
    // the signature alone must not get the file accepted.
    tree_.write("header.db", std::string("SQLite format 3\0", 16) + std::string(4080, '\xff'));
    writeForeignDatabase(file("other.db"), "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('mine');");
    // The same layout as ours but no mark: still not ours to change.
    writeForeignDatabase(file("lookalike.db"),
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "INSERT INTO meta VALUES('stamp', 'kqtagscan row cache 1');");
    tree_.mkdir("folder.db");
    for (const char* name :
         {"letter.doc", "report.csv", "noise.bin", "header.db", "other.db", "lookalike.db", "folder.db"}) {
        std::string before = fs::is_directory(file(name)) ? "" : contents(file(name));
        ProgramResult run = runScanner(arguments({"--cache", name}), tree_.root());
        EXPECT_EQ(run.exitCode, 2) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, "kqtagscan: " + std::string(name) + ": not a kqtagscan cache\n") << name;
        if (!fs::is_directory(file(name))) {
            EXPECT_EQ(contents(file(name)), before) << name;
        }
        // SQLite creates these beside a database it works on, so even a file left unchanged could
        // have gained one.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            EXPECT_FALSE(fs::exists(file(std::string(name) + suffix))) << name << suffix;
        }
    }
}

TEST_P(CacheTest, OurOwnDamagedCacheIsRebuiltNotRead) {
    // An empty file holds nothing to lose and becomes a cache.
    tree_.write("cache.db", "");
    expectRescan(0);
    expectRescan(12);
    // Our cache with its pages past the header overwritten.
    std::string bytes = contents(file("cache.db"));
    ASSERT_GT(bytes.size(), 200u);
    // A write-ahead log left beside the file could supply intact pages and hide the damage.
    // Removing a file that does not exist is no error here.
    fs::remove(file("cache.db-wal"));
    fs::remove(file("cache.db-shm"));
    // The first 100 bytes are SQLite's database header. Keeping them leaves the file recognizable,
    // unlike those refused in the test above, so it is rebuilt instead.
    tree_.write("cache.db", bytes.substr(0, 100) + std::string(bytes.size() - 100, '\xff'));
    expectRescan(0);
    expectRescan(12);
}

TEST_P(CacheTest, TheCacheIsMadeForItsOwnerAloneAndRefusedWhenOthersMayWriteIt) {
    expectRescan(0);
    for (const char* name : {"cache.db", "cache.db-wal", "cache.db-shm"}) {
        // SQLite removes the two side files when the last connection closes cleanly, so they may
        // be absent.
        if (!fs::exists(file(name))) continue;
        struct stat info {};
        ASSERT_EQ(::stat(file(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
    }
    // Write permission for the group, then for everyone else; either alone is enough to be
    // refused.
    for (mode_t mode : {0620, 0602}) {
        ASSERT_EQ(::chmod(file("cache.db").c_str(), mode), 0);
        std::string before = contents(file("cache.db"));
        ProgramResult run = cached();
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "kqtagscan: cache.db: not trusted: others may write the cache\n");
        EXPECT_EQ(contents(file("cache.db")), before);
    }
    // Being readable by others is accepted, and all 12 hits show that the refusals left the stored
    // rows usable.
    ASSERT_EQ(::chmod(file("cache.db").c_str(), 0644), 0);
    expectRescan(12);
    if (::geteuid() != 0) return;  // only root can give a file away
    // The mode stays 0644, so the owner is the only thing left to object to.
    ASSERT_EQ(::chown(file("cache.db").c_str(), 65534, 65534), 0);
    ProgramResult run = cached();
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kqtagscan: cache.db: not trusted: the cache belongs to another user\n");
}

TEST_P(CacheTest, ACacheOfAnotherVersionIsRebuiltNotRead) {
    expectRescan(0);
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(file("cache.db").c_str(), &raw), SQLITE_OK);
        std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
        sqlite3_stmt* statement = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(db.get(), "UPDATE meta SET value = ?1 WHERE key = 'stamp'", -1, &statement, nullptr),
            SQLITE_OK);
        // SQLITE_STATIC makes SQLite use the text in place without copying it, which a string
        // literal allows.
        sqlite3_bind_text(statement, 1, "kqtagscan row cache 1, kqtag 0.9.0", -1, SQLITE_STATIC);
        EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
        // The statement must go before the guard closes the database: sqlite3_close refuses while
        // one is still open.
        sqlite3_finalize(statement);
        // A stored row that would show if the cache were trusted.
        ASSERT_EQ(sqlite3_exec(db.get(), "UPDATE rows SET jpeg_quality = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    // No row is served although all 12 are there, and the matching output shows that the planted
    // quality of 99 did not get through.
    expectRescan(0);
    expectRescan(12);
}

// Rows are typed fields formatted again on the way out: a stored value out of its column's type or range is not
// printed, and the file is read again.
TEST_P(CacheTest, AStoredFieldOutOfItsTypeOrRangeIsReadAgainNotPrinted) {
    expectRescan(0);
    // The changes do not add up: each round ends with the row read again and stored whole, so the
    // next starts from a sound cache.
    for (const char* change : {
             "allow_jpeg = 7",                   // a switch is 0 or 1
             "dpi = CAST('150,\"x\"' AS BLOB)",  // text where a number belongs
             "version_product = 9",              // no such product
             "version_major = 4294967296",       // past a version part's range
             "version_minor = NULL",             // a version is whole or absent
             "errors = 1",                       // the directory column never reads <error>
             "optimized = 2",
             "changed_since_optimized = 'Y'",
         }) {
        SCOPED_TRACE(change);
        {
            sqlite3* raw = nullptr;
            ASSERT_EQ(sqlite3_open(file("cache.db").c_str(), &raw), SQLITE_OK);
            std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
            // SQLite never finds text equal to a blob, so the path needs the cast to match the
            // stored key.
            std::string sql =
                std::string("UPDATE rows SET ") + change + " WHERE path = CAST('docs/a/letter.docx' AS BLOB)";
            ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
            // Makes sure the statement hit the one row meant, so that the missing hit below comes
            // from the planted value.
            ASSERT_EQ(sqlite3_changes(db.get()), 1);
        }
        // The row read again is stored again, whole.
        expectRescan(11);
        expectRescan(12);
    }
}

TEST_P(CacheTest, ConcurrentScansShareOneCacheWithoutHarm) {
    ProgramResult reference = full();
    // Sized before the threads start and not resized after, so each thread can hold a reference to
    // its own element and no two write to the same one.
    std::vector<ProgramResult> results(6);
    std::vector<std::thread> scans;
    for (ProgramResult& result : results) {
        scans.emplace_back([&] { result = runScanner(arguments({"--cache", "cache.db"}), tree_.root()); });
    }
    // The results may be read only after the join, and destroying a thread that was not joined
    // would end the program.
    for (std::thread& scan : scans) scan.join();
    for (const ProgramResult& result : results) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_EQ(result.out, reference.out);
    }
    // Whichever scans won the races, the cache must end up holding all 12 rows.
    expectRescan(12);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file("cache.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA integrity_check", -1, &statement, nullptr), SQLITE_OK);
    // The check gives a single row reading "ok" when it finds no damage.
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "ok");
    sqlite3_finalize(statement);
}

// The format becomes the end of the test's name, as in
// Formats/CacheTest.RowsOfOtherOptionsAreNotServed/csv. GoogleTest allows only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(Formats, CacheTest, ::testing::Values("kq", "csv", "jsonl"),
                         [](const auto& info) { return info.param; });

// SIGTERM ends a scan with 143: nothing stays in TMPDIR, the cache is closed as at any end (no
// journal left beside it) and reads whole on the next run.
TEST(StoppedScanTest, SigtermEndsTheScanCleanlyAndKeepsTheCacheWhole) {
    ScanTree tree;
    // 600 files, enough that a signal sent shortly after the start can land in the middle of the
    // scan.
    for (int folder = 0; folder < 150; ++folder) {
        for (const char* name : {"letter.docx", "report-tagged.pdf", "slides.ppt", "photo-tagged.jpg"}) {
            tree.copy(kExamples / name, "docs/" + std::to_string(folder) + "/" + name);
        }
    }
    fs::path tmpdir = tree.root() / "tmp";
    fs::create_directories(tmpdir);
    const std::string program = std::string(KQ_BIN_DIR) + "/kqtagscan";
    int stopped = 0;
    fs::path cache = tree.root() / "cache.db";
    for (int delayMs : {0, 20, 60, 150}) {
        SCOPED_TRACE("stopped " + std::to_string(delayMs) + " ms after the cache was made");
        // The wait below takes the cache's appearance as the start of the scan, so the one from
        // the last round has to go first.
        fs::remove(cache);
        pid_t pid = fork();
        if (pid == 0) {
            int devNull = ::open("/dev/null", O_WRONLY);
            ::dup2(devNull, 1);
            ::dup2(devNull, 2);
            ::setenv("TMPDIR", tmpdir.c_str(), 1);
            // The child leaves with _exit, so it does not run the test program's exit handlers or
            // flush its buffers a second time. Neither 126 nor 127 is accepted below, so a failed
            // start fails the test.
            if (::chdir(tree.root().c_str()) != 0) _exit(126);
            ::execl(program.c_str(), program.c_str(), "--no-progress", "-j", "4", "--cache", "cache.db", "docs",
                    static_cast<char*>(nullptr));
            _exit(127);
        }
        // The scan has begun once its cache exists; a slow start under load is not the scan.
        for (int waited = 0; waited < 1000 && !fs::exists(cache); ++waited) {
            // At most 1000 waits of 5 ms, about 5 seconds, in case the cache never appears.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(fs::is_empty(tmpdir));
        // False if the signal itself killed the process: the scanner has to catch SIGTERM and exit
        // with 143, which is 128 + 15. A 0 is allowed as well, for a scan that was done before the
        // signal came.
        ASSERT_TRUE(WIFEXITED(status)) << status;
        ASSERT_TRUE(WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 128 + SIGTERM) << WEXITSTATUS(status);
        if (WEXITSTATUS(status) == 128 + SIGTERM) ++stopped;
        EXPECT_FALSE(fs::exists(tree.root() / "cache.db-wal"));
        EXPECT_FALSE(fs::exists(tree.root() / "cache.db-journal"));
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(cache.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* check = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
        sqlite3_finalize(check);
        sqlite3_close(db);
    }
    // Rounds that finished early prove nothing about stopping, so at least one must have been cut
    // off.
    EXPECT_GT(stopped, 0) << "every scan finished before the signal: the tree is too small to stop one";
    // Uses the cache the last round left behind, which may be only partly filled.
    ProgramResult rerun = runScanner({"--no-progress", "--cache", "cache.db", "docs"}, tree.root());
    EXPECT_EQ(rerun.exitCode, 0) << rerun.err;
}

}  // namespace
}  // namespace kq::scan

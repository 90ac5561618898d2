// Whose cache a scan reads: the folder it is in, and a cache put in its place after it was checked.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
constexpr uid_t kOtherUser = 65534;

class CacheTrustTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"letter.docx", "photo-tagged.jpg", "report-tagged.pdf"}) {
            tree_.copy(kExamples / name, std::string("docs/") + name);
        }
        tree_.mkdir("share");
    }
    ProgramResult scan(const std::string& cache) const {
        return runScanner({"--no-progress", "--format", "csv", "--cache", cache, "docs"}, tree_.root());
    }
    fs::path file(const std::string& relative) const { return tree_.root() / relative; }

    ScanTree tree_;
};

struct FolderCase {
    const char* name;
    mode_t mode;
    uid_t owner;          // 0 for the user running the test
    const char* refusal;  // null when the cache is used
};

// Whoever may put another file under the cache's name could choose the rows: the folder's owner, and anyone who may
// write a folder that is not sticky.
TEST_F(CacheTrustTest, ACacheInAFolderOthersMayChangeIsRefusedSayingWhy) {
    const std::vector<FolderCase> cases = {
        {"own folder", 0700, 0, nullptr},
        {"own folder others may read", 0755, 0, nullptr},
        {"sticky folder everyone may write", 01777, 0, nullptr},
        {"folder everyone may write", 0777, 0,
         "not trusted: others may write the folder it is in, which is not sticky"},
        {"folder its group may write", 0770, 0,
         "not trusted: others may write the folder it is in, which is not sticky"},
        {"another user's folder", 0755, kOtherUser, "not trusted: the folder it is in belongs to another user"},
        {"another user's sticky folder", 01777, kOtherUser, "not trusted: the folder it is in belongs to another user"},
    };
    ProgramResult reference = runScanner({"--no-progress", "--format", "csv", "docs"}, tree_.root());
    for (const FolderCase& folder : cases) {
        SCOPED_TRACE(folder.name);
        if (folder.owner != 0 && ::geteuid() != 0) continue;  // only root gives a folder away
        fs::remove_all(file("share"));
        tree_.mkdir("share");
        ASSERT_EQ(::chmod(file("share").c_str(), folder.mode), 0);
        if (folder.owner != 0) {
            ASSERT_EQ(::chown(file("share").c_str(), folder.owner, folder.owner), 0);
        }
        ProgramResult run = scan("share/cache.db");
        if (folder.refusal == nullptr) {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, reference.out);
            EXPECT_TRUE(fs::exists(file("share/cache.db")));
        } else {
            EXPECT_EQ(run.exitCode, 2);
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(run.err, "kqtagscan: share/cache.db: " + std::string(folder.refusal) + "\n");
            EXPECT_TRUE(fs::is_empty(file("share"))) << "the refused cache was made";
        }
    }
}

// The way to the cache's folder follows only the links the caller owns in folders no one else can change: a folder of
// root's in another user's folder, which she swaps for her link (or for a link of root's that she moves there), does
// not lead the cache into root's own folder.
TEST_F(CacheTrustTest, TheWayToTheFolderFollowsNoLinkAnotherUserCouldHavePut) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    tree_.mkdir("rootonly");
    ASSERT_EQ(::chmod(file("rootonly").c_str(), 0700), 0);
    tree_.mkdir("alice");
    ASSERT_EQ(::chown(file("alice").c_str(), kOtherUser, kOtherUser), 0);
    // As she would after `mv sub old; ln -s .../rootonly sub`, and with a link of root's she renamed into the way.
    fs::create_directory_symlink(file("rootonly"), file("alice/sub"));
    ASSERT_EQ(::lchown(file("alice/sub").c_str(), kOtherUser, kOtherUser), 0);
    fs::create_directory_symlink(file("rootonly"), file("alice/roots"));
    const struct {
        const char* cache;
        std::string refusal;
    } cases[] = {
        {"alice/sub/scan.db", "not following a link owned by another user: " + file("alice/sub").string()},
        {"alice/roots/scan.db",
         "not following a link in a folder that is not the caller's: " + file("alice/roots").string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cache);
        ProgramResult run = scan(c.cache);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind(std::string("kqtagscan: ") + c.cache + ": not trusted: " + c.refusal, 0), 0u)
            << run.err;
        EXPECT_TRUE(fs::is_empty(file("rootonly"))) << "the cache was made in root's folder";
    }
    // Root's own link in root's folder leads on.
    fs::create_directory_symlink(file("rootonly"), file("mine"));
    ProgramResult run = scan("mine/scan.db");
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(fs::exists(file("rootonly/scan.db")));
}

// In a sticky folder others may still make the journal's name before the scan does.
TEST_F(CacheTrustTest, AJournalOfAnotherUserBesideTheCacheIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chmod(file("share").c_str(), 01777), 0);
    ASSERT_EQ(scan("share/cache.db").exitCode, 0);
    tree_.write("share/cache.db-wal", "");
    ASSERT_EQ(::chown(file("share/cache.db-wal").c_str(), kOtherUser, kOtherUser), 0);
    ProgramResult run = scan("share/cache.db");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, "kqtagscan: share/cache.db: not trusted: share/cache.db-wal may be written by others\n");
}

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// A process that renames `from` to `to` in `folder` at the `nth` open or close of `watched`, the way someone who may
// write the folder would swap the cache while a scan checks it. Stopped by its process id when it is not needed.
class Swapper {
public:
    Swapper(const fs::path& folder, const std::string& watched, const std::string& from, const std::string& to,
            int nth) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        int watch = ::inotify_init1(IN_CLOEXEC);
        if (watch < 0 || ::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_CLOSE) < 0) return;
        std::string fromPath = (folder / from).string();
        std::string toPath = (folder / to).string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            char byte = 1;
            if (::write(ready[1], &byte, 1) != 1) _exit(1);
            alignas(struct inotify_event) char buffer[4096];
            int seen = 0;
            for (;;) {
                ssize_t got = ::read(watch, buffer, sizeof buffer);
                if (got <= 0) _exit(1);
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                    at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                    if (event->len == 0 || watched != event->name) continue;
                    if (++seen == nth) _exit(::rename(fromPath.c_str(), toPath.c_str()) == 0 ? 0 : 1);
                }
            }
        }
        ::close(ready[1]);
        ::close(watch);
        char byte = 0;
        if (pid_ > 0 && ::read(ready[0], &byte, 1) != 1) pid_ = -1;
        ::close(ready[0]);
    }
    ~Swapper() { swapped(); }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;

    bool started() const { return pid_ > 0; }
    // Whether the swap was made; a swapper still waiting is stopped first.
    bool swapped() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        swapped_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return swapped_;
    }

private:
    pid_t pid_ = -1;
    bool swapped_ = false;
};

// A cache of the right layout and owner whose rows say what the files do not: every JPEG quality 99.
void forge(const fs::path& cache) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(cache.c_str(), &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    ASSERT_EQ(sqlite3_exec(db.get(), "UPDATE rows SET jpeg_quality = 99", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_GT(sqlite3_changes(db.get()), 0);
}

// Made the moment the check has closed the cache, when the check could not see it: SQLite's open of it is checked.
// Where the rename comes only after SQLite made its own journal, the run goes on with that one; some of the tries
// must meet the refusal.
TEST_F(CacheTrustTest, AJournalOfAnotherUserMadeAfterTheCheckIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    ASSERT_EQ(::chmod(file("share").c_str(), 01777), 0);
    ProgramResult reference = scan("share/cache.db");
    ASSERT_EQ(reference.exitCode, 0);
    int refused = 0;
    for (int attempt = 0; attempt < 400 && (attempt < 20 || refused == 0); ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        for (const char* leftover : {"share/cache.db-wal", "share/cache.db-shm", "share/theirs"}) {
            fs::remove(file(leftover));
        }
        tree_.write("share/theirs", "");
        ASSERT_EQ(::chown(file("share/theirs").c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(::chmod(file("share/theirs").c_str(), 0666), 0);
        Swapper swapper(file("share"), "cache.db", "theirs", "cache.db-wal", 2);
        ASSERT_TRUE(swapper.started());
        ProgramResult run = scan("share/cache.db");
        swapper.swapped();
        if (run.exitCode == 2) {
            ++refused;
            EXPECT_EQ(run.err, "kqtagscan: share/cache.db: not trusted: share/cache.db-wal may be written by others\n");
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, reference.out);
        }
    }
    EXPECT_GT(refused, 0) << "no try met the journal made after the check";
}

// The checked cache is the one read: a cache renamed over it at any moment of the check and of the connections'
// opens is never read, whether the run then refuses the cache or reads the files itself.
TEST_F(CacheTrustTest, ACacheSwappedAfterTheCheckIsNeverRead) {
    ProgramResult reference = runScanner({"--no-progress", "--format", "csv", "docs"}, tree_.root());
    ASSERT_EQ(scan("share/cache.db").out, reference.out);
    ASSERT_FALSE(fs::exists(file("share/cache.db-wal")));
    const std::string genuine = contents(file("share/cache.db"));
    fs::copy_file(file("share/cache.db"), file("share/forged.db"));
    forge(file("share/forged.db"));
    const std::string forged = contents(file("share/forged.db"));
    ASSERT_NE(forged, genuine);

    // 200 tries, and more until one met the refusal: a loaded machine may wake the swapper late for many tries in a
    // row, which says nothing of the scan; every try must read the checked cache or refuse.
    int refused = 0;
    for (int attempt = 0; attempt < 2000 && (attempt < 200 || refused == 0); ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        for (const char* leftover : {"share/cache.db-wal", "share/cache.db-shm"}) fs::remove(file(leftover));
        writeAll(file("share/cache.db"), genuine);
        writeAll(file("share/forged.db"), forged);
        for (const char* name : {"share/cache.db", "share/forged.db"}) ::chmod(file(name).c_str(), 0600);
        // The first close is the check's descriptor; later events are the connections' opens.
        Swapper swapper(file("share"), "cache.db", "forged.db", "cache.db", 1 + attempt % 6);
        ASSERT_TRUE(swapper.started());
        ProgramResult run = scan("share/cache.db");
        swapper.swapped();
        if (run.exitCode == 2) {
            ++refused;
            EXPECT_EQ(run.err, "kqtagscan: share/cache.db: not trusted: the cache was replaced after it was checked\n");
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.out, reference.out) << "a row of the cache put in the checked one's place was printed";
        }
    }
    EXPECT_GT(refused, 0) << "no swap came between the check and the connections' opens: the test showed nothing";
}

}  // namespace
}  // namespace kq::scan

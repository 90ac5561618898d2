// A run as root over a folder that another user owns: she swaps one of her folders, or the file's
// own name, for a link to root's files while root writes, over and over. No file of root's may
// change, whatever the system's fs.protected_symlinks says; her own files are written when the
// path is hers, and refused when it is her link.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/FileContents.h"
#include "support/RunProgram.h"
#include "support/ScratchDir.h"

extern char** environ;

namespace kq {
namespace {

namespace fs = std::filesystem;

using test::slurp;

const std::string kKqtagwrite = std::string(KQ_BIN_DIR) + "/kqtagwrite";
const std::string kSwapNames = std::string(KQ_BIN_DIR) + "/swap_names";
const fs::path kPhoto = fs::path(KQ_SOURCE_DIR) / "examples/photo-untagged.jpg";
constexpr uid_t kOther = 65534;
constexpr int kTries = 400;
// Tries beyond kTries, made only until both sides of the race were met.
constexpr int kMaxTries = 4000;
// How long the swapper holds each arrangement, and swaps in bursts between: see swap_names.
constexpr const char* kHoldMs = "3";

// swap_names run as the other user until the test ends.
class Swapper {
public:
    Swapper(const fs::path& folder, const std::string& name, const std::string& other) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, ready[0]);
        std::vector<std::string> words = {
            "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", kSwapNames, folder.string(),
            name,      other,           kHoldMs};
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, "/usr/bin/setpriv", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        char said[16] = {};
        started_ = pid_ > 0 && ::read(ready[0], said, sizeof said) > 0;
        ::close(ready[0]);
    }
    ~Swapper() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Swapper(const Swapper&) = delete;
    Swapper& operator=(const Swapper&) = delete;
    bool started() const { return started_; }

private:
    pid_t pid_ = -1;
    bool started_ = false;
};

class LinkSwapTest : public test::ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root, to write as root and make another user's folder";
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        secret_ = dir_ / "secret";
        fs::create_directory(secret_);
        fs::copy_file(kPhoto, secret_ / "p.jpg");
        home_ = dir_ / "eve";
        fs::create_directory(home_);
        owned(home_);
    }
    // Gives a name to the other user, the link itself for a link.
    static void owned(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), kOther, kOther), 0) << path; }

    struct Outcome {
        int written = 0;
        int refused = 0;
    };
    // Root writes `target` kTries times while the swapper runs, and more until both a write and a
    // refusal came (or kMaxTries): whether the race was met depends on the machine's load, what
    // happens to root's file must not.
    Outcome writeWhileSwapping(const fs::path& target, const std::string& before) {
        Outcome outcome;
        for (int i = 0; i < kMaxTries && (i < kTries || outcome.written == 0 || outcome.refused == 0); ++i) {
            auto run = test::runProgram(kKqtagwrite, {"--jpeg-quality", std::to_string(1 + i % 15), target.string()});
            if (run.exitCode == 0) {
                ++outcome.written;
            } else {
                EXPECT_EQ(run.exitCode, 1) << run.err;
                ++outcome.refused;
            }
            if (slurp(secret_ / "p.jpg") != before) {
                ADD_FAILURE() << "root's file changed on try " << i << ": " << run.err;
                break;
            }
        }
        return outcome;
    }

    fs::path secret_;
    fs::path home_;
};

TEST_F(LinkSwapTest, AFolderSwappedForALinkNeverLeadsRootsWriteToRootsFile) {
    fs::create_directory(home_ / "d");
    fs::copy_file(kPhoto, home_ / "d/p.jpg");
    owned(home_ / "d");
    owned(home_ / "d/p.jpg");
    fs::create_directory_symlink(secret_, home_ / "x");
    owned(home_ / "x");
    const std::string before = slurp(secret_ / "p.jpg");

    // Without the swap, her link is refused by name and with the reason.
    auto direct = test::runProgram(kKqtagwrite, {"--jpeg-quality", "3", (home_ / "x/p.jpg").string()});
    EXPECT_EQ(direct.exitCode, 1);
    EXPECT_NE(direct.err.find("not following a link owned by another user: " + (home_ / "x").string()),
              std::string::npos)
        << direct.err;

    Swapper swapper(home_, "d", "x");
    ASSERT_TRUE(swapper.started());
    Outcome outcome = writeWhileSwapping(home_ / "d/p.jpg", before);
    EXPECT_EQ(slurp(secret_ / "p.jpg"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(secret_), fs::directory_iterator()), 1);
    // Both sides of the race were met: her own file written, her link refused.
    EXPECT_GT(outcome.written, 0);
    EXPECT_GT(outcome.refused, 0);
}

TEST_F(LinkSwapTest, AFileNameSwappedForALinkNeverLeadsRootsWriteToRootsFile) {
    fs::create_directory(home_ / "f");
    owned(home_ / "f");
    fs::copy_file(kPhoto, home_ / "f/p.jpg");
    owned(home_ / "f/p.jpg");
    fs::create_symlink(secret_ / "p.jpg", home_ / "f/p.lnk");
    owned(home_ / "f/p.lnk");
    const std::string before = slurp(secret_ / "p.jpg");

    Swapper swapper(home_ / "f", "p.jpg", "p.lnk");
    ASSERT_TRUE(swapper.started());
    Outcome outcome = writeWhileSwapping(home_ / "f/p.jpg", before);
    EXPECT_EQ(slurp(secret_ / "p.jpg"), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(secret_), fs::directory_iterator()), 1);
    EXPECT_GT(outcome.written, 0);
    EXPECT_GT(outcome.refused, 0);
}

// Links of her own that she hands root are followed only when root is told to, and so are root's
// own links in her folder (she may rename them into the way root's path takes, as root's cp -r or
// tar x leave them there) or in any folder others may change; root's links in root's folders are
// followed, and --no-follow refuses those too.
TEST_F(LinkSwapTest, TheOptionsSayWhichLinksAreFollowed) {
    fs::create_directory_symlink(secret_, home_ / "x");
    owned(home_ / "x");
    fs::create_directory_symlink(secret_, dir_ / "mine");
    fs::create_directory_symlink(secret_, home_ / "roots");
    for (const auto& [name, mode] : {std::pair{"open", 0777}, std::pair{"sticky", 01777}, std::pair{"kept", 0755}}) {
        fs::create_directory(dir_ / name);
        fs::permissions(dir_ / name, fs::perms(mode));
        fs::create_directory_symlink(secret_, dir_ / name / "roots");
    }
    fs::create_directory(home_ / "rootsub");
    fs::create_directory_symlink(secret_, home_ / "rootsub/roots");
    const char* notCallers = "not following a link in a folder that is not the caller's";
    struct Case {
        std::vector<std::string> options;
        fs::path file;
        int exitCode;
        const char* message;
    } cases[] = {
        {{}, home_ / "x/p.jpg", 1, "not following a link owned by another user"},
        {{"--follow-any-link"}, home_ / "x/p.jpg", 0, ""},
        {{}, dir_ / "mine/p.jpg", 0, ""},
        {{"--no-follow"}, dir_ / "mine/p.jpg", 1, "not following a symbolic link"},
        {{"--follow-any-link", "--no-follow"}, home_ / "x/p.jpg", 1, "not following a symbolic link"},
        {{}, home_ / "roots/p.jpg", 1, notCallers},
        {{"--follow-any-link"}, home_ / "roots/p.jpg", 0, ""},
        {{}, dir_ / "open/roots/p.jpg", 1, notCallers},
        {{}, dir_ / "sticky/roots/p.jpg", 0, ""},
        {{}, dir_ / "kept/roots/p.jpg", 0, ""},
        {{}, home_ / "rootsub/roots/p.jpg", 0, ""},
    };
    int quality = 1;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--jpeg-quality", std::to_string(quality++), c.file.string()});
        const std::string before = slurp(secret_ / "p.jpg");
        auto run = test::runProgram(kKqtagwrite, arguments);
        SCOPED_TRACE(c.file.string() + " " + (c.options.empty() ? "" : c.options.front()));
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        if (*c.message != '\0') {
            EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
            EXPECT_EQ(slurp(secret_ / "p.jpg"), before);
        } else {
            EXPECT_EQ(run.err, "");
            EXPECT_NE(slurp(secret_ / "p.jpg"), before);
        }
    }
}

}  // namespace
}  // namespace kq

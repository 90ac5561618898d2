#pragma once

// The tests' one way to a folder of their own: a ScratchDir object, or, for a fixture, the
// ScratchDirTest and TempFilesTest bases built on it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace kq::test {

// Files named kqv*.tmp in a directory: what the code under test leaves behind.
inline std::vector<std::string> leftoverTempFiles(const std::filesystem::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("kqv", 0) == 0) found.push_back(name);
    }
    return found;
}

// A new folder below the temporary directory, under a name no one can guess or take first
// (mkdtemp), removed with all it holds when the object goes, also what the test took its
// permissions from. By default only this user may enter it (0700), so no other user reaches
// what a test puts there; a test whose body runs as another user (runAsUnprivileged) asks for
// kOthersMayEnter (0755): others may then enter and read, still not change it.
class ScratchDir {
public:
    enum class Reach { kOwnerOnly, kOthersMayEnter };
    // kInside: the subfolder "tmp" is the temporary directory (TMPDIR) of the code under test while
    // the object lives, so that the temporary files it leaves show; TMPDIR's own value comes back.
    enum class Tmpdir { kLeave, kInside };

    explicit ScratchDir(Tmpdir tmpdir = Tmpdir::kLeave, Reach reach = Reach::kOwnerOnly) {
        std::string pattern = (std::filesystem::temp_directory_path() / "kq-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + pattern);
        path_ = pattern;
        if (reach == Reach::kOthersMayEnter) {
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_read |
                                                    std::filesystem::perms::others_exec);
        }
        if (tmpdir == Tmpdir::kInside) {
            tmpdir_ = path_ / "tmp";
            std::filesystem::create_directory(tmpdir_);
            if (const char* previous = std::getenv("TMPDIR")) previousTmpdir_ = previous;
            ::setenv("TMPDIR", tmpdir_.c_str(), 1);
        }
    }
    ~ScratchDir() {
        if (!tmpdir_.empty()) {
            if (previousTmpdir_) {
                ::setenv("TMPDIR", previousTmpdir_->c_str(), 1);
            } else {
                ::unsetenv("TMPDIR");
            }
        }
        // Each pass opens the folders whose permissions the one before gave back.
        std::error_code ec;
        for (int pass = 0; pass < 2; ++pass) {
            for (auto it = std::filesystem::recursive_directory_iterator(
                     path_, std::filesystem::directory_options::skip_permission_denied, ec);
                 it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
                if (!it->is_symlink(ec)) {
                    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                                 std::filesystem::perm_options::add, ec);
                }
            }
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // The temporary directory of the code under test (kInside), else empty.
    const std::filesystem::path& tmpdir() const { return tmpdir_; }
    // The temporary files the code under test left there (kInside).
    std::vector<std::string> leftovers() const { return leftoverTempFiles(tmpdir_); }
    // Names of everything in the folder, sorted.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // What the folder holds besides `expected` and the temporary directory: a library's own
    // write-beside files, say.
    std::vector<std::string> strayFiles(const std::vector<std::string>& expected) const {
        std::vector<std::string> stray;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            std::string name = entry.path().filename().string();
            if (entry.path() == tmpdir_) continue;
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) stray.push_back(name);
        }
        return stray;
    }

private:
    std::filesystem::path path_;
    std::filesystem::path tmpdir_;
    std::optional<std::string> previousTmpdir_;
};

// A fixture whose tests each get a new ScratchDir, as dir_.
class ScratchDirTest : public ::testing::Test {
protected:
    ScratchDir scratch_;
    std::filesystem::path dir_ = scratch_.path();
};

// A fixture for code that makes temporary files: each test's TMPDIR is a folder of its own
// (tempDir()), which must be empty again when the test ends.
class TempFilesTest : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(std::filesystem::is_empty(tempDir())) << "temporary files left in " << tempDir();
    }
    const std::filesystem::path& tempDir() const { return scratch_.tmpdir(); }

    ScratchDir scratch_{ScratchDir::Tmpdir::kInside};
};

}  // namespace kq::test

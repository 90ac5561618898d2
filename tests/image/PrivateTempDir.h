#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kq::test {

// Points TMPDIR at a fresh folder for one test and checks, at the end, that every temporary
// file the code under test made is gone again.
class PrivateTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        if (old) oldTmpdir_ = old;
        hadTmpdir_ = old != nullptr;
        std::string pattern = (std::filesystem::temp_directory_path() / "kqimage-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        if (hadTmpdir_) setenv("TMPDIR", oldTmpdir_.c_str(), 1);
        else unsetenv("TMPDIR");
        EXPECT_TRUE(std::filesystem::is_empty(dir_)) << "temporary files left in " << dir_;
        std::filesystem::remove_all(dir_);
    }
    const std::filesystem::path& tempDir() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::string oldTmpdir_;
    bool hadTmpdir_ = false;
};

}  // namespace kq::test

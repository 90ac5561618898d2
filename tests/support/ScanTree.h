#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/ScratchDir.h"

namespace kq::test {

// A tree of files for one test to scan, in a ScratchDir that others may enter: the scanner runs as
// another user in some tests.
class ScanTree {
public:
    const std::filesystem::path& root() const { return root_.path(); }
    // Writes a file at a path relative to the root, making its directories.
    void write(const std::string& relative, const std::string& bytes = "");
    void copy(const std::filesystem::path& from, const std::string& relative);
    void mkdir(const std::string& relative);
    void symlink(const std::string& target, const std::string& relative);

private:
    ScratchDir root_{ScratchDir::Tmpdir::kLeave, ScratchDir::Reach::kOthersMayEnter};
};

// The program under test, run in `directory`.
ProgramResult runScanner(const std::vector<std::string>& arguments, const std::filesystem::path& directory);

// What the shell loop prints: `kqtagread -h`, then `kqtagread PATH` for each path, run in `directory`.
// Its standard error holds what the row reader's image libraries warn about, each line as the
// scanner says it: "kqtagscan: PATH: warning", once per file.
ProgramResult kqtagreadLoop(const std::vector<std::string>& paths, const std::filesystem::path& directory);

// The scanner's own lines on standard error: all of them less, line for line and in any order,
// those the row reader's libraries also wrote in the kqtagread loop.
std::string ownDiagnostics(const std::string& scannerErr, const std::string& loopErr);

}  // namespace kq::test

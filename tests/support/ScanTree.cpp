/*
 * Fills a directory tree for scanner tests and runs the scanner, or the single-file reader in a
 * loop, so that the two outputs can be compared. kqtagreadLoop rewrites the reader's messages into
 * the scanner's form, and ownDiagnostics then subtracts them from what the scanner said.
 */
#include "support/ScanTree.h"

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <unistd.h>

namespace kq::test {

namespace fs = std::filesystem;

void ScanTree::write(const std::string& relative, const std::string& bytes) {
    fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    // A failure returns from this function only; the calling test runs on unless it checks for it.
    ASSERT_TRUE(out.good()) << path;
}

void ScanTree::copy(const fs::path& from, const std::string& relative) {
    fs::path path = root() / relative;
    fs::create_directories(path.parent_path());
    fs::copy_file(from, path, fs::copy_options::overwrite_existing);
    // copy_file carries over the permissions, so a read-only source would leave a copy that the
    // test cannot change.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
}

void ScanTree::mkdir(const std::string& relative) { fs::create_directories(root() / relative); }

// The target is stored as given: it need not exist, and a relative one is resolved from the link's
// own folder.
void ScanTree::symlink(const std::string& target, const std::string& relative) {
    fs::create_directories((root() / relative).parent_path());
    fs::create_symlink(target, root() / relative);
}

ProgramResult runScanner(const std::vector<std::string>& arguments, const fs::path& directory) {
    return runProgram(std::string(KQ_BIN_DIR) + "/kqtagscan", arguments, directory.string());
}

ProgramResult kqtagreadLoop(const std::vector<std::string>& paths, const fs::path& directory) {
    const std::string program = std::string(KQ_BIN_DIR) + "/kqtagread";
    // Output and messages are added to this first result; its exit code and times stay those of
    // the -h run.
    ProgramResult loop = runProgram(program, {"-h"}, directory.string());
    for (const std::string& path : paths) {
        ProgramResult one = runProgram(program, {path}, directory.string());
        loop.out += one.out;
        // The scanner says which file a library warning is about, and says it once.
        std::set<std::string> said;
        std::size_t start = 0;
        for (std::size_t end; (end = one.err.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = one.err.substr(start, end + 1 - start);
            if (said.insert(line).second) loop.err += "kqtagscan: " + path + ": " + line;
        }
    }
    return loop;
}

std::string ownDiagnostics(const std::string& scannerErr, const std::string& loopErr) {
    auto lines = [](const std::string& text) {
        std::vector<std::string> found;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            found.push_back(text.substr(start, end + 1 - start));
        }
        if (start < text.size()) found.push_back(text.substr(start));
        return found;
    };
    // A multiset, so each loop line cancels one equal scanner line: two against one leaves one.
    // Order is kept among the lines left.
    std::multiset<std::string> library;
    for (std::string& line : lines(loopErr)) library.insert(std::move(line));
    std::string own;
    for (const std::string& line : lines(scannerErr)) {
        auto found = library.find(line);
        if (found != library.end()) library.erase(found);
        else own += line;
    }
    return own;
}

}  // namespace kq::test

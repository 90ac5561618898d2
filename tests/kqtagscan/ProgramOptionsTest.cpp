/*
 * Checks the scanner's command line from outside: usage errors, missing or locked paths, exit
 * status, shards, progress and summary. Most tests fill a ScanTree, run the program in it and
 * compare status, standard output and standard error. Expected rows often come from running
 * kqtagread on the same files in walk order, which holds the two programs to the same output;
 * ownDiagnostics then leaves only the messages that are the scanner's own. The shard parser and
 * hash are also called directly. Tests that need setpriv or script are skipped where the tool is
 * required but absent.
 */
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <unistd.h>

#include "shard/ShardFilter.h"
#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using shard::parseShard;
using shard::pathHash;
using test::kqtagreadLoop;
using test::ownDiagnostics;
using test::runScanner;
using test::ScanTree;

// Paths to the built programs, for tests that start them through setpriv, bash or script, or call
// the reader directly.
const std::string kScanner = std::string(KQ_BIN_DIR) + "/kqtagscan";
const std::string kReader = std::string(KQ_BIN_DIR) + "/kqtagread";

TEST(UsageTest, BadCommandLinesExitWithTwoAndWriteNoData) {
    // The tree stays empty, so top does not exist. A scanner that looked at its operands before
    // rejecting the options would exit with 1, as for a missing path, and not with 2.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--bogus", "top"},
        {"--format", "xml", "top"},
        {"-j", "0", "top"},
        {"-j", "many", "top"},
        {"--shard", "2/2", "top"},
        {"--shard", "1", "top"},
        {"--shard", "0/0", "top"},
        {"-0", "top"},
    };
    ScanTree tree;
    for (const auto& args : cases) {
        auto result = runScanner(args, tree.root());
        std::string shown = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(result.exitCode, 2) << shown;
        EXPECT_EQ(result.out, "") << shown;
        // One line that names the fault, and where to look for more.
        EXPECT_EQ(result.err.rfind("kqtagscan: ", 0), 0u) << result.err;
        // Two line breaks mean one line for the fault and one for the hint, so a message that
        // spills over several lines fails here.
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
        EXPECT_TRUE(result.err.ends_with("\nTry 'kqtagscan --help'\n")) << result.err;
    }
}

TEST(UsageTest, VersionNamesTheProgram) {
    ScanTree tree;
    auto result = runScanner({"--version"}, tree.root());
    EXPECT_EQ(result.exitCode, 0);
    // KQ_VERSION is joined to its neighbours at compile time, so it must be defined as a string
    // literal.
    EXPECT_EQ(result.out, "kqtagscan " KQ_VERSION "\n");
    EXPECT_EQ(result.err, "");
}

TEST(UsageTest, HelpGoesToStandardOutput) {
    ScanTree tree;
    auto result = runScanner({"--help"}, tree.root());
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    for (const char* text :
         {"Usage: kqtagscan", "--jobs", "--format", "--files-from", "--shard", "FNV-1a", "_base64"}) {
        EXPECT_NE(result.out.find(text), std::string::npos) << text;
    }
}

TEST(ErrorsTest, MissingPathIsReportedAndTheRestIsScanned) {
    ScanTree tree;
    tree.write("top/a.pdf", "x");
    tree.write("top/b.doc", "");
    // The missing operands stand on both sides of top, so stopping at the first error, or at the
    // last, would show. The trailing slash of gone/ must come back in the message as it was typed.
    auto result = runScanner({"-j", "2", "nope.pdf", "top", "gone/"}, tree.root());
    auto loop = kqtagreadLoop({"top/a.pdf", "top/b.doc"}, tree.root());
    EXPECT_EQ(result.out, loop.out);
    EXPECT_EQ(ownDiagnostics(result.err, loop.err),
              "kqtagscan: nope.pdf: No such file or directory\n"
              "kqtagscan: gone/: No such file or directory\n");
    EXPECT_EQ(result.exitCode, 1);
}

TEST(ErrorsTest, MissingListOfFilesIsReported) {
    ScanTree tree;
    tree.write("top/a.pdf", "x");
    // A list that cannot be opened costs only the list: the operand after it is still scanned, and
    // the status becomes 1.
    auto result = runScanner({"--files-from", "no-list", "top"}, tree.root());
    EXPECT_EQ(result.out, kqtagreadLoop({"top/a.pdf"}, tree.root()).out);
    EXPECT_EQ(result.err, "kqtagscan: no-list: No such file or directory\n");
    EXPECT_EQ(result.exitCode, 1);
}

// Root reads everything, so permission failures are only seen by an ordinary user.
std::vector<std::string> unprivileged(const std::string& program, std::vector<std::string> args) {
    // An ordinary user is already subject to permissions, so the program runs as it is.
    if (::geteuid() != 0) {
        args.insert(args.begin(), program);
        return args;
    }
    // setpriv wants to be told what becomes of the supplementary groups when --regid is given,
    // hence --clear-groups.
    std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                        program};
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

test::ProgramResult runUnprivileged(const std::string& program, const std::vector<std::string>& args,
                                    const fs::path& directory) {
    auto command = unprivileged(program, args);
    // runProgram takes the program apart from its arguments. The command holds at least the
    // program's name, so the first element is there.
    return test::runProgram(command[0], std::vector<std::string>(command.begin() + 1, command.end()),
                            directory.string());
}

TEST(ErrorsTest, UnreadableDirectoryAndFileAreReportedAndTheWalkGoesOn) {
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "cannot drop root";
    ScanTree tree;
    tree.write("top/a.pdf", "x");
    tree.write("top/locked/hidden.pdf", "x");
    tree.write("top/secret.docx", "x");
    tree.write("top/z.jpg", "x");
    // The other user must be able to enter the tree. This opens only its top directory, and the
    // modes are taken away last because the files inside have to be written first.
    fs::permissions(tree.root(), fs::perms::all);
    fs::permissions(tree.root() / "top/locked", fs::perms::none);
    fs::permissions(tree.root() / "top/secret.docx", fs::perms::none);

    auto result = runUnprivileged(kScanner, {"-j", "4", "top"}, tree.root());
    // The header comes from -h and the rows are added one by one. hidden.pdf is left out, as a
    // directory that cannot be listed reveals no names, while secret.docx is found and keeps its
    // row.
    std::string expected = runUnprivileged(kReader, {"-h"}, tree.root()).out;
    std::string libraryWarnings;
    for (const char* path : {"top/a.pdf", "top/secret.docx", "top/z.jpg"}) {
        auto one = runUnprivileged(kReader, {path}, tree.root());
        expected += one.out;
        // The reader's messages get the prefix the scanner puts before them, so that
        // ownDiagnostics can match them.
        if (!one.err.empty()) libraryWarnings += "kqtagscan: " + std::string(path) + ": " + one.err;
    }
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(ownDiagnostics(result.err, libraryWarnings),
              "kqtagscan: top/locked: Permission denied\n"
              "kqtagscan: top/secret.docx: Permission denied\n");
    EXPECT_EQ(result.exitCode, 1);
}

// The status alone tells a whole audit from a partial one; the rows say what was missed.
TEST(ExitStatusTest, ZeroOnlyWhenEveryFileFoundWasChecked) {
    ScanTree tree;
    tree.copy(fs::path(KQ_EXAMPLES_DIR) / "report-tagged.pdf", "good/tagged.pdf");
    tree.copy(fs::path(KQ_EXAMPLES_DIR) / "letter-untagged.docx", "good/untagged.docx");
    tree.write("good/notes.txt", "no row, nothing to check");
    tree.write("damaged/cut.pdf", "%PDF-1.4 and nothing after");
    // The last two cases are refused as command lines: 2/2 has an index that is not below its
    // count, and --check does not go with the kq format.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"good"}, 0},
        {{"--format", "csv", "good"}, 0},
        {{"good", "damaged"}, 1},  // opened, but could not be checked
        {{"--format", "jsonl", "damaged"}, 1},
        {{"good", "missing"}, 1},  // not there at all
        {{"--files-from", "missing"}, 1},
        {{"--shard", "2/2", "good"}, 2},  // usage
        {{"--format", "kq", "--check", "good"}, 2},
    };
    for (const auto& [arguments, status] : cases) {
        std::string trace;
        for (const std::string& argument : arguments) trace += argument + " ";
        EXPECT_EQ(runScanner(arguments, tree.root()).exitCode, status) << trace;
    }
}

TEST(ShardTest, HashIsFnv1aOverThePathBytes) {
    // Fixed values: changing the hash would reshuffle every existing split of a tree.
    EXPECT_EQ(pathHash(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(pathHash("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(pathHash("foobar"), 0x85944171f73967e8ULL);
}

TEST(ShardTest, ParsesOnlyIndexBelowCount) {
    // Indexes count from 0, so 2/3 is the last of three parts and 3/3 is out of range. Signs,
    // spaces and trailing characters are refused, not skipped.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"0/1", true}, {"2/3", true}, {"3/3", false},  {"0/0", false},  {"/3", false},
        {"1/", false}, {"1", false},  {"-1/3", false}, {"1/3x", false}, {"1 /3", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(parseShard(text).has_value(), valid) << text;
    auto shard = parseShard("2/7");
    // The lines below dereference the result, so the test has to stop here if it is empty.
    ASSERT_TRUE(shard);
    EXPECT_EQ(shard->index, 2u);
    EXPECT_EQ(shard->count, 7u);
}

TEST(ShardTest, ShardsPartitionTheRowsAndKeepWalkOrder) {
    ScanTree tree;
    std::vector<std::string> all;
    for (int i = 0; i < 60; ++i) {
        // Each of the four directories gets 15 files; 7, for instance, becomes top/d3/f7.pdf. The
        // names are fixed, so the split into parts is the same on each run.
        std::string path = "top/d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".pdf";
        tree.write(path, "x");
        all.push_back(path);
    }
    auto paths = [](const std::string& lines) {
        std::vector<std::string> found;
        std::size_t start = 0;
        // Only lines closed by a line break are taken. For "a\nb\n" the breaks are at 1 and 3, and
        // the search from 4 finds nothing and ends the loop.
        for (std::size_t end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1) {
            found.push_back(nlohmann::json::parse(lines.substr(start, end - start))["path"]);
        }
        return found;
    };
    std::vector<std::string> full = paths(runScanner({"--format", "jsonl", "top"}, tree.root()).out);
    ASSERT_EQ(full.size(), all.size());
    std::multiset<std::string> joined;
    for (int k = 0; k < 3; ++k) {
        auto result = runScanner({"--format", "jsonl", "--shard", std::to_string(k) + "/3", "top"}, tree.root());
        EXPECT_EQ(result.exitCode, 1);  // "x" is no PDF: the part's rows say unreadable
        std::vector<std::string> part = paths(result.out);
        EXPECT_FALSE(part.empty());
        // The hash is taken over the path as printed, with its leading top/, so the same files
        // scanned under another spelling may fall into other parts.
        for (const std::string& path : part) EXPECT_EQ(pathHash(path) % 3, static_cast<std::uint64_t>(k)) << path;
        std::vector<std::string> inOrder;
        // Filtering the full run keeps walk order, so the comparison fails if a part reorders its
        // rows, repeats one or adds one of its own.
        std::copy_if(full.begin(), full.end(), std::back_inserter(inOrder),
                     [&](const std::string& p) { return std::find(part.begin(), part.end(), p) != part.end(); });
        EXPECT_EQ(part, inOrder);
        joined.insert(part.begin(), part.end());
    }
    // A multiset keeps repeats: a path that landed in two parts would count twice here, where a
    // plain set would hide it.
    EXPECT_EQ(joined, std::multiset<std::string>(full.begin(), full.end()));
}

TEST(OutputTest, ClosedPipeEndsQuietly) {
    ScanTree tree;
    // Far more output than a pipe holds, so the scanner must meet the closed end.
    for (int i = 0; i < 3000; ++i) tree.write("top/d" + std::to_string(i % 10) + "/file-" + std::to_string(i) + ".pdf");
    // The scanner's path is passed as $0, which spares it quoting inside the script. PIPESTATUS[0]
    // is the scanner's own status; death by SIGPIPE would show as 128 + 13 = 141.
    auto result = test::runProgram(
        "/usr/bin/bash", {"-c", "\"$0\" -j 4 top | head -c 10 >/dev/null; echo \"${PIPESTATUS[0]}\"", kScanner},
        tree.root().string());
    EXPECT_EQ(result.out, "0\n");
    EXPECT_EQ(result.err, "");
}

// `script` gives the scanner a terminal; the data goes to a file, or to the same terminal, where
// a progress line would be glued in front of the rows.
TEST(ProgressTest, ShownOnATerminalOnlyAndClearedAtTheEnd) {
    if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "no script(1)";
    ScanTree tree;
    tree.copy(fs::path(KQ_EXAMPLES_DIR) / "report-tagged.pdf", "top/a.pdf");
    // With -e, script returns the status of the command, and -q keeps its own messages out. The
    // output caught is all that reached the terminal, whichever stream it came from. Options and
    // redirections are left unquoted for the shell to split.
    auto onTerminal = [&](const std::string& options, const std::string& redirections) {
        std::string command = "\"" + kScanner + "\" " + options + " top " + redirections;
        return test::runProgram("/usr/bin/script", {"-qec", command, "/dev/null"}, tree.root().string());
    };
    const std::string rows = kqtagreadLoop({"top/a.pdf"}, tree.root()).out;
    // The rows go to a file and standard error to the terminal, so what is caught here is progress
    // alone.
    auto shown = onTerminal("", "> out 2>/dev/tty");
    EXPECT_EQ(shown.exitCode, 0);
    ASSERT_FALSE(shown.out.empty());
    EXPECT_NE(shown.out.find(" files done, "), std::string::npos) << shown.out;
    EXPECT_EQ(shown.out.front(), '\r') << shown.out;
    // The last bytes return to the start of the line and erase it. The length is tested first
    // because size() - 4 would wrap round on shorter output.
    EXPECT_TRUE(shown.out.size() >= 4 && shown.out.compare(shown.out.size() - 4, 4, "\r\x1b[K") == 0) << shown.out;
    EXPECT_EQ(test::runProgram("/bin/cat", {"out"}, tree.root().string()).out, rows);

    auto quiet = onTerminal("--no-progress", "> out 2>/dev/tty");
    EXPECT_EQ(quiet.exitCode, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(test::runProgram("/bin/cat", {"out"}, tree.root().string()).out, rows);

    // Rows and progress on one terminal: the rows alone, as the terminal shows them (LF as CRLF).
    std::string shownRows;
    for (char c : rows) shownRows += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The second case opens the terminal as /dev/tty, another name for the same device, and
    // progress must be held back there too.
    for (const char* redirections : {"", "2>/dev/tty >/dev/tty"}) {
        SCOPED_TRACE(redirections);
        auto together = onTerminal("--summary", redirections);
        EXPECT_EQ(together.exitCode, 0);
        EXPECT_TRUE(together.out.starts_with(shownRows)) << together.out;
        EXPECT_EQ(together.out.find("files done"), std::string::npos) << together.out;
        EXPECT_EQ(together.out.find("\x1b[K"), std::string::npos) << together.out;
        // The summary shows that standard error did reach the terminal, so the missing progress
        // line is not just lost output.
        EXPECT_NE(together.out.find("kqtagscan summary\r\n"), std::string::npos) << together.out;
    }
}

TEST(SummaryTest, CountsFilesRowsAndFailures) {
    ScanTree tree;
    tree.write("top/a.pdf", "x");
    tree.write("top/b.docx", "x");
    tree.write("top/c/d.jpg", "x");
    tree.write("top/notes.txt", "x");
    tree.write("top/archive.zip", "x");
    auto result = runScanner({"--summary", "top", "missing.doc"}, tree.root());
    auto loop = kqtagreadLoop({"top/a.pdf", "top/b.docx", "top/c/d.jpg"}, tree.root());
    EXPECT_EQ(result.exitCode, 1);
    // Five files are seen under top, but notes.txt and archive.zip are not of a kind that is read,
    // which leaves three rows. Those three fail as not of their kind, and missing.doc, which is
    // never seen, makes four unreadable.
    EXPECT_EQ(ownDiagnostics(result.err, loop.err),
              "kqtagscan: missing.doc: No such file or directory\n"
              "kqtagscan summary\n"
              "  files seen: 5\n"
              "  files read: 3\n"
              "  rows written: 3\n"
              "  tagged: 0\n"
              "  unreadable files: 4\n"
              "    not a file of its kind: 3\n"
              "  unreadable directories: 0\n");
}

TEST(SummaryTest, TaggedCountMatchesTheRowsOfTheSamples) {
    ScanTree tree;
    std::vector<std::string> files;
    if (fs::is_directory(KQ_EXAMPLES_DIR)) {
        for (const auto& entry : fs::directory_iterator(KQ_EXAMPLES_DIR)) {
            if (!entry.is_regular_file()) continue;
            tree.copy(entry.path(), "top/" + entry.path().filename().native());
            files.push_back("top/" + entry.path().filename().native());
        }
    }
    int tagged = 0;
    for (const std::string& file : files) {
        // Sample names hold no commas, so the third field is the Optimized column.
        std::string row = test::runProgram(kReader, {file}, tree.root().string()).out;
        // In a row starting "top","a.pdf",Y, the commas are at 5 and 13, so the comparison starts
        // at 14. Without a second comma, npos + 1 wraps to 0 and the comparison starts at the
        // front instead of throwing.
        std::size_t first = row.find(',');
        if (first != std::string::npos && row.compare(row.find(',', first + 1) + 1, 2, "Y,") == 0) ++tagged;
    }
    // With nothing tagged the checks below would have no count to confirm, so the test is skipped.
    if (tagged == 0) GTEST_SKIP() << "no tagged samples in the repository yet";
    auto result = runScanner({"--summary", "top"}, tree.root());
    // The line breaks on both sides pin the whole line, so a count of 1 cannot match 12.
    EXPECT_NE(result.err.find("\n  tagged: " + std::to_string(tagged) + "\n"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("  tagged by version\n"), std::string::npos) << result.err;
}

}  // namespace
}  // namespace kq::scan

// Parts that do not belong together, are cut short or hold what is not a row stop the join and
// the report with FILE:LINE, status 1 and no output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "ReportFixture.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

// The search starts at size - 2 to step over the final newline: "a\nb\n" has size 4, the search
// from 2 finds the newline at 1, and "a\n" is returned. The text must end in a newline. With one
// line only, npos + 1 wraps to 0 and the result is empty.
std::string withoutLastLine(const std::string& text) {
    std::size_t end = text.rfind('\n', text.size() - 2);
    return text.substr(0, end + 1);
}

// Changes the first occurrence only, and returns the text unchanged when `from` is absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string firstRow(const std::string& part) {
    std::size_t start = part.find('\n') + 1;
    return part.substr(start, part.find('\n', start) - start + 1);
}

// Holds one tree and its scan in three shards, made anew for each test. Element k of parts_ is
// shard k/3 of "top"; the folder "other" exists to give scans with different operands. The members
// are public because the spoiling functions, which stand outside the class, call scan().
class BadPartsTest : public ::testing::Test {
public:
    void SetUp() override {
        fillMixedTree(tree_, "top");
        fillMixedTree(tree_, "other");
        for (int k = 0; k < 3; ++k) parts_.push_back(scan({"--shard", std::to_string(k) + "/3", "top"}));
    }
    std::string scan(std::vector<std::string> arguments) {
        // The common options go in front, so the caller's own options and paths follow them.
        arguments.insert(arguments.begin(), {"--no-progress", "--meta", "--format", "jsonl"});
        ProgramResult result = runScanner(arguments, tree_.root());
        // Status 1 is accepted as well as 0; anything higher fails the test, though the output is
        // still returned.
        EXPECT_LE(result.exitCode, 1) << result.err;
        return result.out;
    }
    ScanTree tree_;
    std::vector<std::string> parts_;
};

// One way to spoil a set of good parts, with the message it must cause. `spoil` edits the vector
// in place and may drop or swap parts; the fixture is passed so that it can make further scans.
struct BadCase {
    const char* what;
    std::function<void(std::vector<std::string>&, BadPartsTest&)> spoil;
    const char* file;  // the part named in the message
    const char* line;  // a regular expression for the line number
    const char* message;
};

TEST_F(BadPartsTest, StopWithFileLineAndNoOutput) {
    std::vector<BadCase> cases = {
        {"other operands",
         [](auto& p, auto& t) {
             // A whole and valid shard 1/3, so the operands are what sets it apart from the other
             // two.
             p[1] = t.scan({"--shard", "1/3", "other"});
         },
         "p1", "1", "a scan of other paths"},
        {"other options",
         [](auto& p, auto& t) {
             // Same shard and same paths, with --check as the only difference.
             p[2] = t.scan({"--check", "--shard", "2/3", "top"});
         },
         "p2", "1", "other options"},
        {"another version", [](auto& p, auto&) { p[1] = replaced(p[1], "\"version\":\"", "\"version\":\"0.9-"); }, "p1",
         "1", "written by kqtagscan 0.9-"},
        {"another split",
         [](auto& p, auto& t) {
             // A valid part by itself, but of a four-way split among parts of a three-way one.
             p[2] = t.scan({"--shard", "2/4", "top"});
         },
         "p2", "1", "split 4 ways"},
        {"a shard twice", [](auto& p, auto&) { p[2] = p[0]; }, "p2", "1", "shard 0/3 again"},
        {"a shard missing", [](auto& p, auto&) { p.pop_back(); }, "p0", "1", "shard 2/3 is missing"},
        {"not --meta output", [](auto& p, auto&) { p[0] = p[0].substr(p[0].find('\n') + 1); }, "p0", "1",
         "not written by kqtagscan --meta"},
        {"cut short at a line", [](auto& p, auto&) { p[1] = withoutLastLine(p[1]); }, "p1", "[0-9]+",
         "cut short: no kqtagscan_end record"},
        {"cut short inside a line", [](auto& p, auto&) { p[1].resize(p[1].size() - 5); }, "p1", "[0-9]+",
         "cut short inside a line"},
        {"rows lost before the end", [](auto& p, auto&) { p[0] = replaced(p[0], firstRow(p[0]), ""); }, "p0", "[0-9]+",
         "the end record counts"},
        {"a line that is not a row", [](auto& p, auto&) { p[1] = replaced(p[1], "\n{\"path\"", "\nhello\n{\"path\""); },
         "p1", "2", "not a row"},
        {"a row in two parts",
         [](auto& p, auto&) { p[2] = replaced(p[2], "\n{\"path\"", "\n" + firstRow(p[0]) + "{\"path\""); }, "p2", "2",
         "a row of another shard"},
        {"rows out of order",
         [](auto& p, auto&) {
             // Moves the first row to just before the end record. The number of rows stays the
             // same, so the count in the end record still holds and the order alone is wrong.
             std::string row = firstRow(p[0]);
             p[0] = replaced(p[0], row, "");
             p[0] = replaced(p[0], "{\"kqtagscan_end\"", row + "{\"kqtagscan_end\"");
         },
         "p0", "[0-9]+", "out of walk order"},
        {"text after the end", [](auto& p, auto&) { p[0] += "{}\n"; }, "p0", "[0-9]+", "text after the kqtagscan_end"},
    };
    fs::path directory = tree_.root();
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so that parts_ stays intact for the next case.
        std::vector<std::string> parts = parts_;
        c.spoil(parts, *this);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            names.push_back("p" + std::to_string(i));
            // Overwrites the files of the case before. When a case has dropped a part, the earlier
            // p2 is still on disk, but it is not in `names` and so is not passed on.
            writeFile(directory / names.back(), parts[i]);
        }
        // Known contents under the output's name, to show afterwards that a failed run neither
        // replaced nor emptied it.
        writeFile(directory / "kept.html", "earlier page");
        // Joining and drawing the page must refuse the same parts with the same message, both to
        // standard output and to a file.
        for (bool join : {true, false}) {
            std::vector<std::string> arguments = names;
            if (join) arguments.insert(arguments.begin(), "--join");
            ProgramResult toOut = runReport(arguments, directory);
            arguments.insert(arguments.end(), {"-o", "kept.html"});
            ProgramResult toFile = runReport(arguments, directory);
            for (const ProgramResult* result : {&toOut, &toFile}) {
                EXPECT_EQ(result->exitCode, 1);
                // regex_match has to cover the whole of standard error, and [^\n]* cannot cross a
                // line, so exactly one message line is allowed. The line and message are inserted
                // as regular expressions.
                std::regex form(std::string("kqtagreport: ") + c.file + ":" + c.line + ": [^\n]*" + c.message +
                                "[^\n]*\n");
                EXPECT_TRUE(std::regex_match(result->err, form)) << result->err;
            }
            // Nothing is asked of a join's standard output here; only the page must not have been
            // started.
            if (!join) {
                EXPECT_EQ(toOut.out, "");
            }
            EXPECT_EQ(toFile.out, "");
            EXPECT_EQ(readFile(directory / "kept.html"), "earlier page");
            std::size_t leftovers = 0;
            for (const auto& entry : fs::directory_iterator(directory)) {
                // The bool adds 0 or 1, so this counts the temporary files left beside the output.
                leftovers += entry.path().filename().string().ends_with(".tmp");
            }
            EXPECT_EQ(leftovers, 0u);
        }
    }
}

TEST_F(BadPartsTest, ReportNeedsJsonLinesAndJoinTakesEveryFormat) {
    // One scan that is not split: a join also takes a single part.
    ProgramResult csv = runScanner({"--no-progress", "--meta", "--format", "csv", "top"}, tree_.root());
    writeFile(tree_.root() / "scan.csv", csv.out);
    ProgramResult report = runReport({"scan.csv"}, tree_.root());
    EXPECT_EQ(report.exitCode, 1);
    EXPECT_NE(report.err.find("kqtagreport: scan.csv:1: a scan in csv"), std::string::npos) << report.err;
    ProgramResult join = runReport({"--join", "scan.csv"}, tree_.root());
    EXPECT_EQ(join.exitCode, 0) << join.err;
    // Joining takes the --meta records out again, so the result must equal, byte for byte, the
    // same scan run without --meta.
    EXPECT_EQ(join.out, runScanner({"--no-progress", "--format", "csv", "top"}, tree_.root()).out);
}

// One ending for the end record of one part. A null `stopped` means that the part counts as
// finished and the join must succeed.
struct StopCase {
    const char* what;
    std::size_t part;  // the part whose end record says so
    // Begins with a comma, because the keys follow others in the same record; an empty string adds
    // none.
    const char* keys;  // the end record's last keys
    const char* stopped;
};

// A stopped shard drops files from the audit: the join refuses it as it refuses a part cut short,
// naming the shard to run again; the page is drawn, and says at its top and in its title that it
// is incomplete.
TEST_F(BadPartsTest, AStoppedPartStopsTheJoinAndMarksThePage) {
    fs::path directory = tree_.root();
    std::vector<StopCase> cases = {
        {"SIGTERM", 1, R"(,"complete":false,"stopped_by":"SIGTERM")", "stopped by SIGTERM"},
        {"SIGINT", 0, R"(,"complete":false,"stopped_by":"SIGINT")", "stopped by SIGINT"},
        {"SIGHUP", 2, R"(,"complete":false,"stopped_by":"SIGHUP")", "stopped by SIGHUP"},
        {"no signal named", 1, R"(,"complete":false)", "stopped"},
        {"finished", 1, R"(,"complete":true)", nullptr},
        {"an earlier version, without the key", 1, "", nullptr},
    };
    // What a successful join of the three shards must reproduce: the same tree scanned in one go,
    // without --meta.
    std::string whole = runScanner({"--no-progress", "--format", "jsonl", "top"}, directory).out;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            names.push_back("p" + std::to_string(i));
            // Only the part named by the case is changed; the other two stay as they were scanned.
            std::string part = i == c.part ? withEndKeys(parts_[i], c.keys) : parts_[i];
            writeFile(directory / names.back(), part);
        }
        writeFile(directory / "kept", "earlier join");
        std::vector<std::string> join = {"--join", "p0", "p1", "p2", "-o", "kept"};
        ProgramResult joined = runReport(join, directory);
        ProgramResult page = runReport(names, directory);
        // An ASSERT, because the slices below need a real page: substr throws when <title> is not
        // found.
        ASSERT_EQ(page.exitCode, 0) << page.err;
        std::string title =
            page.out.substr(page.out.find("<title>"), page.out.find("</title>") - page.out.find("<title>"));
        // The 7 skips "<body>" and its newline, so `body` begins with the first element of the
        // page.
        std::string body = page.out.substr(page.out.find("<body>\n") + 7);
        // Covers both an explicit true and an end record without the key. Either way the page
        // itself must say "complete":true and carry no banner.
        if (c.stopped == nullptr) {
            EXPECT_EQ(joined.exitCode, 0) << joined.err;
            EXPECT_EQ(readFile(directory / "kept"), whole);
            EXPECT_EQ(title.find("incomplete"), std::string::npos) << title;
            EXPECT_EQ(page.out.find("class=\"banner\""), std::string::npos);
            EXPECT_NE(page.out.find(R"("complete":true)"), std::string::npos);
            continue;
        }
        std::string name = "p" + std::to_string(c.part);
        std::string shard = std::to_string(c.part) + "/3";
        EXPECT_EQ(joined.exitCode, 1);
        // With no signal named, `stopped` is just "stopped" and the sentence runs straight on to
        // "after reading". The shard to run again is taken from the part's number: part 1 gives
        // "run shard 1/3 again".
        std::regex refusal("kqtagreport: " + name + ":[0-9]+: incomplete: the scan was " + c.stopped +
                           " after reading [0-9]+ files \\(its walk had found [0-9]+\\); run shard " + shard +
                           " again\n");
        EXPECT_TRUE(std::regex_match(joined.err, refusal)) << joined.err;
        EXPECT_EQ(readFile(directory / "kept"), "earlier join");
        EXPECT_NE(title.find("(incomplete)"), std::string::npos) << title;
        EXPECT_TRUE(body.starts_with("<div class=\"banner\" role=\"alert\"")) << body.substr(0, 200);
        // Cut at the first closing tag, so that the searches below cannot match text further down
        // the page.
        std::string banner = body.substr(0, body.find("</div>"));
        EXPECT_NE(banner.find("1 of the 3 parts was stopped"), std::string::npos) << banner;
        EXPECT_NE(banner.find("<li>" + name + ": the scan was " + c.stopped), std::string::npos) << banner;
        EXPECT_NE(banner.find("run shard " + shard + " again</li>"), std::string::npos) << banner;
        EXPECT_NE(page.out.find(R"("complete":false)"), std::string::npos);
    }
    // Neither a boolean nor absent: the record is damaged, not taken for either.
    writeFile(directory / "p1", withEndKeys(parts_[1], R"(,"complete":"no")"));
    // p0 and p2 are still intact from the last case, which altered p1 alone, so the fault can only
    // be in p1.
    for (bool join : {true, false}) {
        std::vector<std::string> arguments = {"p0", "p1", "p2"};
        if (join) arguments.insert(arguments.begin(), "--join");
        ProgramResult result = runReport(arguments, directory);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(std::regex_match(result.err, std::regex("kqtagreport: p1:[0-9]+: damaged kqtagscan_end record\n")))
            << result.err;
    }
}

// kqtagscan --meta --format jsonl --files-from - run in `directory` over `names`, stopped by
// `signal` while it waits for more of its list; its standard output, and its exit status.
std::pair<std::string, int> stoppedScan(const fs::path& directory, const std::vector<std::string>& names, int signal) {
    int list[2];
    // Close-on-exec matters for the write end: a copy left open in the scanner would keep its own
    // standard input from ever ending. dup2 clears the flag on descriptors 0 to 2, so those
    // survive the exec.
    if (::pipe2(list, O_CLOEXEC) != 0) return {"", -1};
    std::string program = std::string(KQ_BIN_DIR) + "/kqtagscan";
    std::vector<std::string> argv = {program, "--no-progress", "--meta", "--format", "jsonl", "--files-from", "-"};
    fs::path out = directory / "stopped.jsonl";
    pid_t pid = ::fork();
    // The child leaves only through execv or _exit, so it never runs the test program's exit
    // handlers or flushes its buffers a second time.
    if (pid == 0) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = ::open("/dev/null", O_WRONLY);
        // 126 stands for a failed setup and 127 for a failed exec, as in a shell, so neither can
        // be taken for the 128 + signal that the caller expects.
        if (fd < 0 || null < 0 || ::dup2(list[0], 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(null, 2) < 0 ||
            ::chdir(directory.c_str()) != 0)
            _exit(126);
        // execv wants a null-terminated array of non-const pointers. They point into `argv`, which
        // lives until the exec replaces the process.
        std::vector<char*> pointers;
        for (std::string& a : argv) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(program.c_str(), pointers.data());
        _exit(127);
    }
    ::close(list[0]);
    std::string text;
    for (const std::string& name : names) text += name + "\n";
    // The write end stays open after the names are sent. Closing it here would end the list, and
    // the scan could finish before the signal arrives. A failed write is only noted, so that the
    // child is still stopped and waited for below.
    bool wrote = ::write(list[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Its own threads run once it has set itself up to stop cleanly; a signal before would find
    // no scan to stop.
    fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
    // Waits for a second entry in the task directory, at most 2000 times 5 ms, or about ten
    // seconds. An error, such as the process being gone already, ends the wait too.
    for (int waited = 0; waited < 2000; ++waited) {
        std::error_code error;
        auto count = std::distance(fs::directory_iterator(tasks, error), fs::directory_iterator());
        if (error || count >= 2) break;
        ::usleep(5000);
    }
    ::usleep(200000);
    ::kill(pid, signal);
    ::close(list[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!wrote) return {"", -1};
    // The file is read only after waitpid, when the scanner has written all it will. A scanner
    // killed outright by the signal gives -1, so a real status shows that it caught the signal and
    // exited by itself.
    return {readFile(out), WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The same, with a scan that a real signal stopped.
TEST_F(BadPartsTest, AScanStoppedByASignalIsRefusedByTheJoinAndMarkedOnThePage) {
    fs::path directory = tree_.root();
    // Only the first element spells out std::pair; it fixes the element type, to which the other
    // braces are converted.
    for (auto [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
        SCOPED_TRACE(name);
        auto [part, status] = stoppedScan(directory, {"top/a.pdf", "top/letter.docx", "top/budget.xls"}, signal);
        // The shell's convention for a process ended by a signal, here produced by the scanner
        // itself: SIGTERM is 15, so 143 is expected, and SIGINT gives 130.
        EXPECT_EQ(status, 128 + signal);
        writeFile(directory / "stopped.jsonl", part);
        ProgramResult joined = runReport({"--join", "stopped.jsonl"}, directory);
        EXPECT_EQ(joined.exitCode, 1);
        // The scan was not split, so the advice is "run it again" without a shard. How many files
        // were read depends on timing, so any number is accepted, as is the singular "file".
        std::regex refusal(std::string("kqtagreport: stopped.jsonl:[0-9]+: incomplete: the scan was stopped by ") +
                           name + " after reading [0-9]+ files? \\(its walk had found [0-9]+\\); run it again\n");
        EXPECT_TRUE(std::regex_match(joined.err, refusal)) << joined.err;
        ProgramResult page = runReport({"stopped.jsonl"}, directory);
        ASSERT_EQ(page.exitCode, 0) << page.err;
        EXPECT_NE(page.out.find("(incomplete)</title>"), std::string::npos);
        EXPECT_NE(page.out.find(std::string("<body>\n<div class=\"banner\" role=\"alert\" id=\"incomplete\"><strong>"
                                            "Incomplete scan.</strong> stopped.jsonl: the scan was stopped by ") +
                                name),
                  std::string::npos);
    }
}

// As cp refuses to copy a file onto itself: by device and inode, whatever the output's name.
TEST_F(BadPartsTest, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
    fs::path directory = tree_.root();
    for (std::size_t i = 0; i < parts_.size(); ++i) writeFile(directory / ("p" + std::to_string(i)), parts_[i]);
    // A relative link is resolved from the folder that holds it: "p1" here, and "../p0" for the
    // link in sub.
    fs::create_symlink("p1", directory / "link-to-p1");
    // A hard link shares the inode of p2 but not its name, and resolving links would not reveal
    // it; only device and inode do.
    fs::create_hard_link(directory / "p2", directory / "hard-p2");
    fs::create_directories(directory / "sub");
    fs::create_symlink("../p0", directory / "sub" / "up");
    struct SameCase {
        std::vector<std::string> arguments;
        const char* stdinFile;  // or null
        const char* message;
    };
    // Reaches an input by its plain name, by another spelling, through links and through standard
    // input, where the part has no name to compare.
    std::vector<SameCase> cases = {
        {{"p0", "p1", "p2", "-o", "p0"}, nullptr, "p0: the same file as the part p0"},
        {{"--join", "p0", "p1", "p2", "-o", "./p2"}, nullptr, "./p2: the same file as the part p2"},
        {{"p0", "p1", "p2", "-o", "link-to-p1"}, nullptr, "link-to-p1: the same file as the part p1"},
        {{"p0", "p1", "p2", "-o", "sub/up"}, nullptr, "sub/up: the same file as the part p0"},
        {{"--join", "p0", "p1", "p2", "--output", "hard-p2"}, nullptr, "hard-p2: the same file as the part p2"},
        {{"p0", "-", "p2", "-o", "p1"}, "p1", "p1: the same file as the part read from standard input"},
    };
    std::string bin = std::string(KQ_BIN_DIR) + "/kqtagreport";
    for (const SameCase& c : cases) {
        SCOPED_TRACE(c.message);
        ProgramResult result;
        if (c.stdinFile == nullptr) {
            result = runReport(c.arguments, directory);
        } else {
            // The shell takes `bin` as $0 and the input file as $1; shift drops the latter,
            // leaving the real arguments in "$@". The last case thus runs `kqtagreport p0 - p2 -o
            // p1 < p1`. The redirection gives the program the file itself, with its device and
            // inode, and exec makes the exit status the program's own.
            std::vector<std::string> shell = {"-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", bin, c.stdinFile};
            shell.insert(shell.end(), c.arguments.begin(), c.arguments.end());
            result = runProgram("/bin/sh", shell, directory.string());
        }
        // Status 2, as for a bad command line; faults in the parts give 1.
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.err, std::string("kqtagreport: ") + c.message + ", which the output would replace\n");
        EXPECT_EQ(result.out, "");
        // All parts are compared, not just the one named, since an output opened too early would
        // already have been emptied.
        for (std::size_t i = 0; i < parts_.size(); ++i)
            EXPECT_EQ(readFile(directory / ("p" + std::to_string(i))), parts_[i]) << i;
        EXPECT_TRUE(fs::is_symlink(directory / "link-to-p1"));
        for (const auto& entry : fs::directory_iterator(directory))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    // A name beside the inputs, or one of them copied, is another file.
    fs::copy_file(directory / "p0", directory / "copy-of-p0");
    // copy-of-p0 has the same bytes as an input but an inode of its own, so it may be replaced by
    // the page.
    for (const char* output : {"page.html", "copy-of-p0"}) {
        ProgramResult result = runReport({"p0", "p1", "p2", "-o", output}, directory);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(readFile(directory / output).starts_with("<!DOCTYPE html>")) << output;
    }
}

// Whatever -o names is looked at without following it: a file is replaced whole, a FIFO or a device
// is written into, a link leads to what it names and stays a link, and what cannot hold a page is
// refused with the name left as it was.
TEST_F(BadPartsTest, TheOutputIsWrittenWhereItsNameLeads) {
    fs::path directory = tree_.root();
    for (std::size_t i = 0; i < parts_.size(); ++i) writeFile(directory / ("p" + std::to_string(i)), parts_[i]);
    writeFile(directory / "target.html", "earlier page");
    fs::create_symlink("target.html", directory / "link-to-file");
    fs::create_symlink("/dev/null", directory / "link-to-null");
    fs::create_directories(directory / "open");
    // Open to all users. The link inside leads to the same target.html as link-to-file does, yet
    // it must be refused because of the folder it lies in.
    fs::permissions(directory / "open", fs::perms::all);
    fs::create_symlink("../target.html", directory / "open" / "link");
    fs::create_directories(directory / "folder");
    ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0600), 0);
    fs::create_symlink("fifo", directory / "link-to-fifo");
    // Binding is enough to make a socket appear under the name; nothing ever connects to it.
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string socketPath = (directory / "socket").string();
    // Strictly shorter than sun_path, so that the zeroed address keeps a terminating null after
    // the copied path.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device node of the test's own, never the system's /dev/null, in case the rule breaks again.
    bool device = ::geteuid() == 0 && ::mknod((directory / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    struct OutputCase {
        const char* output;
        int status;
        const char* message;  // what standard error holds after "kqtagreport: OUTPUT: ", or null
    };
    std::vector<OutputCase> cases = {
        {"link-to-file", 0, nullptr},
        {"link-to-null", 0, nullptr},
        {"fifo", 0, nullptr},
        {"link-to-fifo", 0, nullptr},
        {"open/link", 2, "not following a link in a folder that is not the caller's: "},
        {"folder", 2, "a folder: the output is written to a regular file, a FIFO or a character device"},
        {"socket", 2, "a socket: the output is written to a regular file, a FIFO or a character device"},
    };
    if (device) cases.push_back({"null", 0, nullptr});
    for (const OutputCase& c : cases) {
        SCOPED_TRACE(c.output);
        // Fresh contents for each case, so that a page found there afterwards must come from this
        // run.
        writeFile(directory / "target.html", "earlier page");
        // The FIFO's reader, open before the run so that neither side waits for the other.
        int reader = ::open((directory / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        // Set by the main thread and read by the draining one, hence atomic. `received` needs no
        // lock, because the main thread looks at it only after join().
        std::atomic<bool> finished = false;
        std::string received;
        // Drains the FIFO while the program runs, since a page larger than the pipe's buffer would
        // otherwise leave the program blocked in its write.
        std::thread drain([&] {
            char chunk[65536];
            for (;;) {
                pollfd ready{reader, POLLIN, 0};
                ::poll(&ready, 1, 50);
                ssize_t got = ::read(reader, chunk, sizeof chunk);
                // A read of 0 means that no writer has the FIFO open, which is also true before
                // the program opens it. It therefore ends the loop only once data has come or the
                // run is over. A negative result, as when a writer is connected but has sent
                // nothing yet, just goes round again.
                if (got > 0) {
                    received.append(chunk, static_cast<std::size_t>(got));
                } else if (got == 0 && (!received.empty() || finished)) {
                    break;
                }
            }
        });
        ProgramResult result = runReport({"p0", "p1", "p2", "-o", c.output}, directory);
        // Lets the thread end in the cases that never write to the FIFO; without it, join() would
        // wait for ever.
        finished = true;
        drain.join();
        ::close(reader);
        EXPECT_EQ(result.exitCode, c.status) << result.err;
        if (c.message != nullptr) {
            // Compared as a prefix, because the message about the link goes on after the text
            // given in the case.
            EXPECT_TRUE(result.err.starts_with(std::string("kqtagreport: ") + c.output + ": " + c.message))
                << result.err;
        } else {
            EXPECT_EQ(result.err, "");
        }
        std::string output = c.output;
        // True for "fifo" and "link-to-fifo"; in the other cases nothing of a page may reach the
        // reader.
        bool toFifo = output.find("fifo") != std::string::npos;
        EXPECT_EQ(received.starts_with("<!DOCTYPE html>"), toFifo) << received.substr(0, 40);
        // open/link leads to this file too, but is refused, so the earlier page must still be
        // there in that case.
        EXPECT_EQ(readFile(directory / "target.html").starts_with("<!DOCTYPE html>"), output == "link-to-file");
        // symlink_status looks at the name itself, so a FIFO, socket or folder replaced by a
        // regular file or a link would be noticed.
        EXPECT_TRUE(fs::is_fifo(fs::symlink_status(directory / "fifo")));
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(directory / "socket")));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(directory / "folder")));
        if (device) {
            EXPECT_TRUE(fs::is_character_file(fs::symlink_status(directory / "null")));
        }
        for (const char* link : {"link-to-file", "link-to-null", "link-to-fifo", "open/link"})
            EXPECT_TRUE(fs::is_symlink(directory / link)) << link;
        // The listing does not descend into subfolders, so the open folder is looked at
        // separately.
        for (const fs::path& folder : {directory, directory / "open"}) {
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
        }
    }
    ::close(listener);
    // link-to-null leads to the system's own device; run as root, a program that replaced the
    // target instead of writing into it would leave a regular file there.
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// The messages take the form the other programs use: "kqtagreport: what is wrong", and for a bad
// command line "Try 'kqtagreport --help'" after it; standard input is named so everywhere.
TEST_F(BadPartsTest, MessagesTakeTheFormTheOtherProgramsUse) {
    fs::path directory = tree_.root();
    writeFile(directory / "scan.csv", runScanner({"--no-progress", "--meta", "--format", "csv", "top"}, directory).out);
    // Dropping the last line removes the end record, so this is a part cut short at a line.
    writeFile(directory / "cut.jsonl", withoutLastLine(scan({"top"})));
    struct MessageCase {
        std::vector<std::string> arguments;
        const char* stdinFile;  // or null
        int status;
        const char* form;  // a regular expression for the whole of standard error
    };
    std::vector<MessageCase> cases = {
        {{"--bogus"}, nullptr, 2, "kqtagreport: [^\n]*--bogus[^\n]*\nTry 'kqtagreport --help'\n"},
        {{"--depth", "0", "cut.jsonl"}, nullptr, 2, "kqtagreport: --depth[^\n]*\nTry 'kqtagreport --help'\n"},
        {{"--limit"}, nullptr, 2, "kqtagreport: [^\n]*--limit[^\n]*\nTry 'kqtagreport --help'\n"},
        {{"top"},
         nullptr,
         1,
         "kqtagreport: top: a directory, not a part: name the files that kqtagscan --meta wrote\n"},
        {{}, "top", 1, "kqtagreport: standard input: a directory, not a part[^\n]*\n"},
        {{"missing.jsonl"}, nullptr, 1, "kqtagreport: missing.jsonl: No such file or directory\n"},
        {{}, "scan.csv", 1, "kqtagreport: standard input:1: a scan in csv[^\n]*\n"},
        {{"-"}, "cut.jsonl", 1, "kqtagreport: standard input:[0-9]+: cut short: no kqtagscan_end record\n"},
        {{"--join", "-", "scan.csv"}, "cut.jsonl", 1, "kqtagreport: scan.csv:1: a scan with other options[^\n]*\n"},
    };
    std::string bin = std::string(KQ_BIN_DIR) + "/kqtagreport";
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.form);
        ProgramResult result;
        if (c.stdinFile == nullptr) {
            result = runReport(c.arguments, directory);
        } else {
            // The same wrapper as in the test of inputs used as outputs. With no arguments, "$@"
            // is empty and the program runs bare over the redirected file.
            std::vector<std::string> shell = {"-c", "f=$1; shift; exec \"$0\" \"$@\" < \"$f\"", bin, c.stdinFile};
            shell.insert(shell.end(), c.arguments.begin(), c.arguments.end());
            result = runProgram("/bin/sh", shell, directory.string());
        }
        // 2 is for a command line that cannot be used, 1 for a part that cannot be read or does
        // not fit.
        EXPECT_EQ(result.exitCode, c.status);
        EXPECT_TRUE(std::regex_match(result.err, std::regex(c.form))) << result.err;
        // A refused run must leave standard output empty, so that a redirected page is never half
        // written.
        EXPECT_EQ(result.out, "");
    }
}

}  // namespace
}  // namespace kq::test

// A scan stopped by a signal must say so wherever its output goes: the end record of --meta, the
// summary, and standard error, with the status 128 + the signal's number.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using test::ScanTree;

const fs::path kExamples = KQ_EXAMPLES_DIR;
const std::vector<std::string> kSamples = {"letter.docx", "report-tagged.pdf", "slides.ppt", "photo-tagged.jpg"};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Finished {
    int status = -1;  // exit status, -1 when killed
    std::string out;
    std::string err;
};

// kqtagscan running in `directory`, its standard output and error going to files there, its
// standard input a pipe the test writes (a list for --files-from -).
class RunningScan {
public:
    RunningScan(const std::vector<std::string>& arguments, const fs::path& directory) : directory_(directory) {
        int input[2];
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        const std::string program = std::string(KQ_BIN_DIR) + "/kqtagscan";
        std::vector<std::string> argv = {program, "--no-progress", "-j", "2"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(input[0], 0);
            int out = ::open((directory / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = ::open((directory / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (::chdir(directory.c_str()) != 0) _exit(126);
            std::vector<char*> pointers;
            for (std::string& a : argv) pointers.push_back(a.data());
            pointers.push_back(nullptr);
            ::execv(program.c_str(), pointers.data());
            _exit(127);
        }
        ::close(input[0]);
        input_ = input[1];
        // The scan's own threads start once it winds down on its own: a signal before that ends the
        // process before it wrote anything, which says nothing about the scan.
        for (int waited = 0; waited < 2000 && threads() < 2; ++waited) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~RunningScan() {
        if (input_ >= 0) ::close(input_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    RunningScan(const RunningScan&) = delete;
    RunningScan& operator=(const RunningScan&) = delete;

    void writeList(const std::string& text) {
        ASSERT_EQ(::write(input_, text.data(), text.size()), ssize_t(text.size()));
    }

    // Sends the signal (none for 0) and waits for the end, the list still open.
    Finished end(int signal) {
        if (signal != 0) ::kill(pid_, signal);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        ::close(input_);
        input_ = -1;
        Finished finished;
        finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        finished.out = readAll(directory_ / "stdout");
        finished.err = readAll(directory_ / "stderr");
        return finished;
    }

private:
    int threads() const {
        std::error_code ec;
        int count = 0;
        for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
             it.increment(ec)) {
            ++count;
        }
        return count;
    }

    fs::path directory_;
    pid_t pid_ = -1;
    int input_ = -1;
};

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The rows the output holds, in whichever form it has them.
std::size_t rowsIn(const std::string& out, const std::string& format, bool meta) {
    if (meta) {
        std::size_t frames = 0;
        for (std::size_t at = 0; (at = out.find("{\"kqtagscan_row\":", at)) != std::string::npos; ++at) ++frames;
        if (format != "jsonl") return frames;
        return linesOf(out).size() - 2;
    }
    if (format == "jsonl") return linesOf(out).size();
    if (format == "csv") return linesOf(out).size() - 1;
    return static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));  // every kq row begins with one
}

std::string signalName(int signal) { return signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP"; }

// What every stopped scan must show, whatever its format. Returns the files it says it read.
std::uint64_t expectStopped(const Finished& run, int signal, const std::string& format, bool meta) {
    EXPECT_EQ(run.status, 128 + signal) << run.err;
    std::smatch said;
    std::regex line("kqtagscan: stopped after ([0-9]+) files?: the output is incomplete\n");
    EXPECT_TRUE(std::regex_search(run.err, said, line)) << run.err;
    if (said.empty()) return 0;
    std::uint64_t read = std::stoull(said[1]);
    EXPECT_NE(run.err.find("\n  files read: " + std::to_string(read) + "\n"), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("  unreadable directories: 0\n  stopped after " + std::string(said[1]) +
                                  (read == 1 ? " file" : " files") + ": the output is incomplete\n"))
        << run.err;
    EXPECT_EQ(rowsIn(run.out, format, meta), read) << run.out;
    if (meta) {
        // The last line; a kq row has no line end of its own, so in kq the record follows it directly.
        std::size_t at = run.out.rfind("{\"kqtagscan_end\":");
        EXPECT_NE(at, std::string::npos) << run.out;
        if (at == std::string::npos) return read;
        std::string record = run.out.substr(at);
        EXPECT_TRUE(record.ends_with("}\n"));
        record.pop_back();
        nlohmann::json end = nlohmann::json::parse(record, nullptr, false);
        EXPECT_TRUE(end.is_object()) << record;
        if (!end.is_object()) return read;
        end = end["kqtagscan_end"];
        EXPECT_EQ(end["complete"], false);
        EXPECT_EQ(end["stopped_by"], signalName(signal));
        EXPECT_EQ(end["files_read"], read);
        EXPECT_EQ(end["rows"], read);
        // The totals come first, as before; what the stop says comes last.
        EXPECT_TRUE(record.ends_with(",\"complete\":false,\"stopped_by\":\"" + signalName(signal) + "\"}}")) << record;
    } else {
        EXPECT_EQ(run.out.find("kqtagscan_end"), std::string::npos);
    }
    return read;
}

struct StopCase {
    int signal;
    std::string format;
    bool meta;
};

std::vector<std::string> argumentsFor(const StopCase& c) {
    std::vector<std::string> arguments = {"--summary", "--format", c.format};
    if (c.meta) arguments.push_back("--meta");
    return arguments;
}

class StopTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int folder = 0; folder < 150; ++folder) {
            for (const std::string& name : kSamples) {
                std::string path = "docs/" + std::to_string(folder) + "/" + name;
                tree_.copy(kExamples / name, path);
                list_ += path + "\n";
            }
        }
    }

    ScanTree tree_;
    std::string list_;  // every file of the tree, in walk order
};

// Stopped while it waits for the first entry of its list: no file read.
TEST_F(StopTest, BeforeTheFirstFile) {
    const StopCase cases[] = {{SIGINT, "jsonl", true}, {SIGTERM, "kq", false}, {SIGHUP, "csv", true}};
    for (const StopCase& c : cases) {
        SCOPED_TRACE(signalName(c.signal) + " " + c.format + (c.meta ? " --meta" : ""));
        std::vector<std::string> arguments = argumentsFor(c);
        arguments.insert(arguments.end(), {"--files-from", "-"});
        RunningScan scan(arguments, tree_.root());
        Finished run = scan.end(c.signal);
        EXPECT_EQ(expectStopped(run, c.signal, c.format, c.meta), 0u);
        // The interrupted wait for the list is the stop, not a fault of its own.
        EXPECT_EQ(run.err.find("standard input"), std::string::npos) << run.err;
    }
}

// Stopped with part of its list read: the files handed over so far are read and written, and
// what was never listed is missing, which the end record and the messages say.
TEST_F(StopTest, InTheMiddleOfItsList) {
    const StopCase cases[] = {{SIGINT, "csv", false}, {SIGTERM, "jsonl", true}, {SIGHUP, "kq", true}};
    std::string firstForty;
    for (std::size_t at = 0, n = 0; n < 40; ++n) {
        std::size_t end = list_.find('\n', at);
        firstForty += list_.substr(at, end + 1 - at);
        at = end + 1;
    }
    for (const StopCase& c : cases) {
        SCOPED_TRACE(signalName(c.signal) + " " + c.format + (c.meta ? " --meta" : ""));
        std::vector<std::string> arguments = argumentsFor(c);
        arguments.insert(arguments.end(), {"--files-from", "-"});
        RunningScan scan(arguments, tree_.root());
        scan.writeList(firstForty);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Finished run = scan.end(c.signal);
        std::uint64_t read = expectStopped(run, c.signal, c.format, c.meta);
        EXPECT_GE(read, 1u);
        EXPECT_LE(read, 40u);
    }
}

// Stopped while it walks a tree, at several moments; a scan that finished first says it is whole.
TEST_F(StopTest, WhileItWalksATree) {
    int stopped = 0;
    for (int delayMs : {0, 40, 120}) {
        const StopCase cases[] = {{SIGINT, "jsonl", true}, {SIGTERM, "csv", true}, {SIGHUP, "kq", false}};
        for (const StopCase& c : cases) {
            SCOPED_TRACE(signalName(c.signal) + " " + c.format + " after " + std::to_string(delayMs) + " ms");
            std::vector<std::string> arguments = argumentsFor(c);
            arguments.push_back("docs");
            RunningScan scan(arguments, tree_.root());
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            Finished run = scan.end(c.signal);
            if (run.err.find("stopped after") == std::string::npos) {
                // Done before the signal, which then found nothing left to stop, or ended the
                // process on its way out.
                EXPECT_TRUE(run.status == 0 || run.status == 128 + c.signal) << run.status;
                EXPECT_EQ(rowsIn(run.out, c.format, c.meta), 600u);
                if (c.meta) {
                    EXPECT_NE(run.out.find(",\"complete\":true}}\n"), std::string::npos);
                }
                continue;
            }
            ++stopped;
            EXPECT_LT(expectStopped(run, c.signal, c.format, c.meta), 600u);
        }
    }
    EXPECT_GT(stopped, 0) << "every scan finished before its signal: the tree is too small to stop one";
}

// The end record of a scan left to finish.
TEST_F(StopTest, AFinishedScanSaysItIsComplete) {
    RunningScan scan({"--meta", "--format", "jsonl", "docs/0"}, tree_.root());
    Finished run = scan.end(0);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines = linesOf(run.out);
    ASSERT_EQ(lines.size(), 2u + kSamples.size());
    EXPECT_EQ(lines.back(),
              R"({"kqtagscan_end":{"files_seen":4,"files_read":4,"rows":4,"unreadable_files":0,"unreadable_in_walk":0,)"
              R"("unreadable_directories":0,"complete":true}})");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace kq::scan

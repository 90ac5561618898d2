#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shard/ShardFilter.h"
#include "support/ScanTree.h"
#include "support/TemporaryDirectories.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using shard::pathHash;
using test::ProgramResult;
using test::runScanner;
using test::ScanTree;

const fs::path kData = KQ_TEST_DATA_DIR;
const fs::path kExamples = KQ_EXAMPLES_DIR;

// What an audit must not blur: a file that could not be checked is neither tagged nor untagged,
// and its row says why.
class UnreadableTest : public ::testing::Test {
protected:
    void SetUp() override {
        tree_.copy(kData / "ooxml/truncated62886.docx", "docs/cut.docx");
        tree_.copy(kData / "misc/truncated.pdf", "docs/cut.pdf");
        tree_.copy(kData / "ooxml/protected_agile.docx", "docs/locked.docx");
        tree_.copy(kData / "ole/password.xls", "docs/locked.xls");
        tree_.copy(kData / "pdf/libreoffice-writer-password.pdf", "docs/locked.pdf");
        tree_.copy(kData / "misc/plain.txt", "docs/text.pdf");
        tree_.copy(kData / "misc/plain.txt", "docs/text.doc");
        tree_.copy(kExamples / "letter.doc", "docs/tagged.doc");
        tree_.copy(kExamples / "letter-untagged.docx", "docs/untagged.docx");
        // Followed with -L: the kernel's file is a regular file that is never read.
        tree_.symlink("/proc/kmsg", "docs/kernel.pdf");
        // The scanning user's own link: another user's is not followed at all.
        if (::geteuid() == 0) ::lchown((tree_.root() / "docs/kernel.pdf").c_str(), 65534, 65534);
        fs::permissions(tree_.root(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }

    // Root reads any file whatever its mode, so the closed file is scanned as another user then.
    ProgramResult scan(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--no-progress");
        if (::geteuid() != 0) return runScanner(arguments, tree_.root());
        std::vector<std::string> asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                             std::string(KQ_BIN_DIR) + "/kqtagscan"};
        asNobody.insert(asNobody.end(), arguments.begin(), arguments.end());
        return test::runProgram("/usr/bin/setpriv", asNobody, tree_.root().string());
    }

    void closeOne() {
        tree_.copy(kExamples / "letter.docx", "docs/closed.docx");
        ::chmod((tree_.root() / "docs/closed.docx").c_str(), 0);
    }

    ScanTree tree_;
};

const std::map<std::string, std::pair<std::string, std::string>> kExpected = {
    {"docs/cut.docx", {"unreadable", "damaged"}},
    {"docs/cut.pdf", {"unreadable", "damaged"}},
    {"docs/locked.docx", {"unreadable", "encrypted or password-protected"}},
    {"docs/locked.xls", {"unreadable", "encrypted or password-protected"}},
    {"docs/locked.pdf", {"unreadable", "encrypted or password-protected"}},
    {"docs/text.pdf", {"unreadable", "not a file of its kind"}},
    {"docs/text.doc", {"unreadable", "not a file of its kind"}},
    {"docs/kernel.pdf", {"unreadable", "not a file of its kind"}},
    {"docs/closed.docx", {"unreadable", "permission denied"}},
    {"docs/tagged.doc", {"tagged", ""}},
    {"docs/untagged.docx", {"untagged", ""}},
};

TEST_F(UnreadableTest, JsonLinesAndCsvNameTheReasonAndTheSummaryCountsThem) {
    closeOne();
    ProgramResult jsonl = scan({"-L", "--format", "jsonl", "--summary", "docs"});
    EXPECT_EQ(jsonl.exitCode, 1) << jsonl.err;  // the closed file could not be opened at all
    std::istringstream lines(jsonl.out);
    std::string line;
    std::size_t rows = 0;
    while (std::getline(lines, line)) {
        nlohmann::json row = nlohmann::json::parse(line);
        std::string path = row.at("path");
        auto expected = kExpected.find(path);
        ASSERT_NE(expected, kExpected.end()) << path;
        EXPECT_EQ(row.at("status"), expected->second.first) << path;
        EXPECT_EQ(row.value("reason", ""), expected->second.second) << path;
        EXPECT_EQ(row.at("optimized"), expected->second.first == "tagged") << path;
        ++rows;
    }
    EXPECT_EQ(rows, kExpected.size());
    for (const char* counted : {"  tagged: 1\n", "  unreadable files: 9\n", "    damaged: 2\n",
                                "    encrypted or password-protected: 3\n", "    not a file of its kind: 3\n",
                                "    permission denied: 1\n", "kqtagscan: docs/closed.docx: Permission denied\n"}) {
        EXPECT_NE(jsonl.err.find(counted), std::string::npos) << counted << "\n" << jsonl.err;
    }

    ProgramResult csv = scan({"-L", "--format", "csv", "--check", "docs"});
    for (const auto& [path, answer] : kExpected) {
        std::string name = path.substr(path.find('/') + 1);
        std::size_t at = csv.out.find("docs," + name + ",");
        ASSERT_NE(at, std::string::npos) << path;
        std::string record = csv.out.substr(at, csv.out.find("\r\n", at) - at);
        // Status and reason, then the check's two answers, empty for a file that was not checked.
        std::string tail = "," + answer.first + "," + answer.second + ",";
        EXPECT_NE(record.find(tail), std::string::npos) << record;
        if (answer.first == "unreadable") {
            EXPECT_TRUE(record.ends_with(tail + ",")) << record;
        }
    }
}

TEST_F(UnreadableTest, TheKqFormatStaysTheKqtagreadLoop) {
    ProgramResult kq = scan({"-L", "docs"});
    std::vector<std::string> paths;
    for (const auto& [path, answer] : kExpected) {
        if (path != "docs/closed.docx") paths.push_back(path);
    }
    ProgramResult loop = test::kqtagreadLoop(paths, tree_.root());
    EXPECT_EQ(kq.out, loop.out);
    EXPECT_EQ(kq.out.find("unreadable"), std::string::npos);
}

// Every row says how large its file is, as stat says, whether the file was tagged, untagged or
// could not be checked (even one the scan may not open); kq keeps kqtagread's columns.
TEST_F(UnreadableTest, EveryRowCarriesTheFileSize) {
    closeOne();
    auto sizeOf = [&](const std::string& path) {
        struct stat info {};
        EXPECT_EQ(::stat((tree_.root() / path).c_str(), &info), 0) << path;
        return static_cast<std::uint64_t>(info.st_size);
    };
    ProgramResult jsonl = scan({"-L", "--format", "jsonl", "docs"});
    std::istringstream lines(jsonl.out);
    std::size_t rows = 0;
    for (std::string line; std::getline(lines, line); ++rows) {
        nlohmann::json row = nlohmann::json::parse(line);
        std::string path = row.at("path");
        ASSERT_TRUE(row.contains("size")) << line;
        EXPECT_EQ(row.at("size").get<std::uint64_t>(), sizeOf(path)) << path;
        if (row.contains("current_size")) {
            EXPECT_EQ(row.at("current_size"), row.at("size")) << path;
        }
        // After the columns, before the status.
        EXPECT_NE(line.find(",\"size\":" + std::to_string(sizeOf(path)) + ",\"status\":"), std::string::npos) << line;
    }
    EXPECT_EQ(rows, kExpected.size());

    ProgramResult csv = scan({"-L", "--format", "csv", "docs"});
    for (const auto& [path, answer] : kExpected) {
        std::string name = path.substr(path.find('/') + 1);
        std::size_t at = csv.out.find("\r\ndocs," + name + ",");
        ASSERT_NE(at, std::string::npos) << path;
        std::string record = csv.out.substr(at + 2, csv.out.find("\r\n", at + 2) - at - 2);
        // Directory, Name, Optimized, Version, Last Optimized Size, then Current Size.
        std::size_t field = 0;
        for (int comma = 0; comma < 5; ++comma) field = record.find(',', field) + 1;
        EXPECT_EQ(record.substr(field, record.find(',', field) - field), std::to_string(sizeOf(path))) << record;
    }
}

// A folder that could not be read is a record where it sorts, in csv and jsonl, and fails the run.
class UnreadableFolderTest : public UnreadableTest {
protected:
    void SetUp() override {
        tree_.copy(kExamples / "report-tagged.pdf", "top/a.pdf");
        tree_.write("top/private/hidden.pdf", "x");
        tree_.copy(kExamples / "letter-untagged.docx", "top/private-notes.docx");
        tree_.write("top/sub/closed/x.docx", "x");
        tree_.copy(kExamples / "letter.docx", "top/sub/open.docx");
        tree_.write("shut/y.pdf", "x");
        for (const char* folder : {"", "top", "top/sub"}) {
            fs::permissions(tree_.root() / folder, fs::perms::others_read | fs::perms::others_exec,
                            fs::perm_options::add);
        }
        for (const char* folder : {"top/private", "top/sub/closed", "shut"}) {
            fs::permissions(tree_.root() / folder, fs::perms::none);
        }
    }
};

const std::vector<std::string> kFolderWalk = {"top/a.pdf",      "top/private",       "top/private-notes.docx",
                                              "top/sub/closed", "top/sub/open.docx", "shut"};
const std::set<std::string> kClosedFolders = {"top/private", "top/sub/closed", "shut"};

TEST_F(UnreadableFolderTest, IsARecordInWalkOrderInCsvAndJsonLines) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> records;  // the closed folders' records, in walk order
    } cases[] = {
        {{"--format", "jsonl"},
         {R"({"path":"top/private","kind":"directory","directory":"top","name":"private","status":"unreadable","reason":"permission denied"})",
          R"({"path":"top/sub/closed","kind":"directory","directory":"top/sub","name":"closed","status":"unreadable","reason":"permission denied"})",
          R"({"path":"shut","kind":"directory","directory":"","name":"shut","status":"unreadable","reason":"permission denied"})"}},
        {{"--format", "jsonl", "--check"},
         {R"({"path":"top/private","kind":"directory","directory":"top","name":"private","status":"unreadable","reason":"permission denied"})",
          R"({"path":"top/sub/closed","kind":"directory","directory":"top/sub","name":"closed","status":"unreadable","reason":"permission denied"})",
          R"({"path":"shut","kind":"directory","directory":"","name":"shut","status":"unreadable","reason":"permission denied"})"}},
        {{"--format", "csv"},
         {"top,private/,,,,,,,,,,,,,,unreadable,permission denied",
          "top/sub,closed/,,,,,,,,,,,,,,unreadable,permission denied",
          ",shut/,,,,,,,,,,,,,,unreadable,permission denied"}},
        {{"--format", "csv", "--check"},
         {"top,private/,,,,,,,,,,,,,,unreadable,permission denied,,",
          "top/sub,closed/,,,,,,,,,,,,,,unreadable,permission denied,,",
          ",shut/,,,,,,,,,,,,,,unreadable,permission denied,,"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"--summary", "top", "shut"});
        SCOPED_TRACE(arguments[1] + (c.options.size() > 2 ? " --check" : ""));
        ProgramResult run = scan(arguments);
        EXPECT_EQ(run.exitCode, 1);
        for (const char* said :
             {"kqtagscan: top/private: Permission denied\n", "kqtagscan: top/sub/closed: Permission denied\n",
              "kqtagscan: shut: Permission denied\n", "  unreadable directories: 3\n"}) {
            EXPECT_NE(run.err.find(said), std::string::npos) << said << run.err;
        }
        bool csv = c.options[1] == "csv";
        std::vector<std::string> lines;
        std::istringstream in(run.out);
        for (std::string line; std::getline(in, line);) {
            if (csv && !line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
        if (csv) lines.erase(lines.begin());  // the header
        ASSERT_EQ(lines.size(), kFolderWalk.size()) << run.out;
        std::size_t folder = 0;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (kClosedFolders.count(kFolderWalk[i]) == 0) {
                // A file's row, in its place.
                const std::string& path = kFolderWalk[i];
                std::size_t slash = path.rfind('/');
                std::string start =
                    csv ? path.substr(0, slash) + "," + path.substr(slash + 1) + ","
                        : "{\"path\":\"" + path + "\",\"kind\":\"" + (path.ends_with(".pdf") ? "pdf" : "word") + "\",";
                EXPECT_TRUE(lines[i].starts_with(start)) << lines[i];
                continue;
            }
            EXPECT_EQ(lines[i], c.records[folder++]);
        }
    }
    ProgramResult kq = scan({"top", "shut"});
    EXPECT_EQ(kq.exitCode, 1);
    EXPECT_EQ(kq.out,
              test::kqtagreadLoop({"top/a.pdf", "top/private-notes.docx", "top/sub/open.docx"}, tree_.root()).out);
}

// Walked once still means walked: an operand inside a folder that an earlier walk could not list
// is walked itself, and one that is such a folder is said once.
TEST_F(UnreadableFolderTest, AnOperandTheEarlierWalkCouldNotReachIsWalkedItself) {
    tree_.copy(kExamples / "report-tagged.pdf", "top/listless/sub/y.pdf");
    fs::permissions(tree_.root() / "top/listless", fs::perms::owner_all | fs::perms::others_exec);
    ProgramResult run = scan({"--format", "jsonl", "top", "top/listless/sub", "top/private"});
    EXPECT_EQ(run.exitCode, 1);
    std::vector<std::string> paths;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) paths.push_back(nlohmann::json::parse(line).at("path"));
    EXPECT_EQ(paths, (std::vector<std::string>{"top/a.pdf", "top/listless", "top/private", "top/private-notes.docx",
                                               "top/sub/closed", "top/sub/open.docx", "top/listless/sub/y.pdf"}));
    std::string said = test::ownDiagnostics(run.err, "");
    EXPECT_EQ(said,
              "kqtagscan: top/listless: Permission denied\n"
              "kqtagscan: top/private: Permission denied\n"
              "kqtagscan: top/sub/closed: Permission denied\n"
              "kqtagscan: top/private: already scanned as part of top\n");
}

// Split over shards, each folder record is in the one shard its path hashes to, every shard says
// the walk met the folders, and the parts join back to what one scan prints, byte for byte.
TEST_F(UnreadableFolderTest, ShardsHoldEachRecordOnceAndJoinBackToOneScan) {
    const std::string report = std::string(KQ_BIN_DIR) + "/kqtagreport";
    for (const char* format : {"jsonl", "csv", "kq"}) {
        SCOPED_TRACE(format);
        ProgramResult whole = scan({"--format", format, "top", "shut"});
        std::vector<std::string> parts;
        std::string records;
        for (int k = 0; k < 3; ++k) {
            std::string shard = std::to_string(k) + "/3";
            ProgramResult part = scan({"--meta", "--format", format, "--shard", shard, "top", "shut"});
            EXPECT_EQ(part.exitCode, 1) << shard;
            EXPECT_NE(part.out.find("\"unreadable_directories\":3,"), std::string::npos) << part.out;
            for (const std::string& folder : kClosedFolders) {
                bool held =
                    part.out.find("{\"kqtagscan_row\":") != std::string::npos
                        ? part.out.find("\"path\":\"" + folder + "\"}\n") != std::string::npos
                        : part.out.find("{\"path\":\"" + folder + "\",\"kind\":\"directory\"") != std::string::npos;
                bool expected = std::string(format) != "kq" && pathHash(folder) % 3 == static_cast<std::uint64_t>(k);
                EXPECT_EQ(held, expected) << folder << " in " << shard;
                if (held) records += folder + "\n";
            }
            fs::path file = tree_.root() / ("part" + std::to_string(k));
            std::ofstream(file, std::ios::binary) << part.out;
            parts.push_back(file.string());
        }
        if (std::string(format) != "kq") {
            EXPECT_EQ(records.size(), std::string("top/private\ntop/sub/closed\nshut\n").size()) << records;
        }
        std::vector<std::string> join = {"--join"};
        join.insert(join.end(), {parts[2], parts[0], parts[1]});
        ProgramResult joined = test::runProgram(report, join, tree_.root().string());
        EXPECT_EQ(joined.exitCode, 0) << joined.err;
        EXPECT_EQ(joined.out, whole.out);
    }
}

// A folder whose path is longer than the system takes is a record too, with the limit as its reason.
TEST(UnreadableFolderPathTest, APathPastTheSystemLimitIsTooLargeForTheLimits) {
    ScanTree tree;
    tree.copy(kExamples / "report-tagged.pdf", "deep/a.pdf");
    const std::string name(250, 'd');
    int folder = ::open((tree.root() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::string path = "deep";
    std::string tooLong;
    for (int depth = 0; depth < 20; ++depth) {
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(next, 0);
        folder = next;
        path += "/" + name;
        if (tooLong.empty() && path.size() >= PATH_MAX) tooLong = path;
    }
    ::close(folder);
    ProgramResult run = runScanner({"--no-progress", "--format", "jsonl", "deep"}, tree.root());
    EXPECT_EQ(run.exitCode, 1);
    std::size_t slash = tooLong.rfind('/');
    EXPECT_EQ(run.out.substr(run.out.find('\n') + 1),
              R"({"path":")" + tooLong + R"(","kind":"directory","directory":")" + tooLong.substr(0, slash) +
                  R"(","name":")" + name + R"(","status":"unreadable","reason":"too large for the limits"})" + "\n");
    EXPECT_NE(run.err.find("kqtagscan: " + tooLong + ": File name too long\n"), std::string::npos) << run.err;
    // What the tree's own removal cannot reach by name, taken down from the top one level at a time.
    int top = ::open((tree.root() / "deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int depth = 20; depth > 0; --depth) {
        int at = ::fcntl(top, F_DUPFD_CLOEXEC, 0);
        for (int down = 1; down < depth; ++down) {
            int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(at);
            at = next;
        }
        EXPECT_EQ(::unlinkat(at, name.c_str(), AT_REMOVEDIR), 0);
        ::close(at);
    }
    ::close(top);
}

// A part too large to hold in memory needs a temporary file; when none can be made, or it cannot
// be written (a full file system), the file was not checked, so its row says unreadable, never
// untagged, as the message and the summary do.
TEST(UnreadableWithoutTemporaryFile, IsNeverReportedAsUntagged) {
    ScanTree tree;
    test::writeLargeCustomPart(kExamples / "letter.docx", tree.root() / "large.docx");
    tree.write("plain-file", "not a folder");
    test::SmallFileSystem full(tree.root() / "full");
    std::vector<std::pair<std::string, std::string>> tmpdirs = {
        {(tree.root() / "plain-file").string(), "Not a directory"}};
    if (full.mounted()) tmpdirs.emplace_back(full.path().string(), "No space left on device");
    const std::string kqtagscan = std::string(KQ_BIN_DIR) + "/kqtagscan";
    for (const char* format : {"jsonl", "csv"}) {
        SCOPED_TRACE(format);
        test::RunOptions usable{tree.root().string(), {}, {}};
        ProgramResult read = test::runProgram(kqtagscan, {"--no-progress", "--format", format, "large.docx"}, usable);
        ASSERT_EQ(read.exitCode, 0) << read.err;
        EXPECT_NE(read.out.find("tagged"), std::string::npos) << read.out;
        EXPECT_EQ(read.out.find("untagged"), std::string::npos) << read.out;

        std::string firstRow;
        for (const auto& [tmpdir, reason] : tmpdirs) {
            SCOPED_TRACE(tmpdir);
            test::RunOptions unusable{tree.root().string(), {}, {{"TMPDIR", tmpdir}}};
            ProgramResult cut =
                test::runProgram(kqtagscan, {"--no-progress", "--summary", "--format", format, "large.docx"}, unusable);
            EXPECT_EQ(cut.exitCode, 1);
            EXPECT_NE(cut.err.find("kqtagscan: large.docx: cannot make a temporary file (" + reason + ")\n"),
                      std::string::npos)
                << cut.err;
            EXPECT_NE(cut.err.find("  unreadable files: 1\n"), std::string::npos) << cut.err;
            EXPECT_NE(cut.out.find("unreadable"), std::string::npos) << cut.out;
            EXPECT_EQ(cut.out.find("untagged"), std::string::npos) << cut.out;
            // Whatever kept the file from being made, the row is the same.
            if (firstRow.empty()) firstRow = cut.out;
            EXPECT_EQ(cut.out, firstRow);
        }
    }
    if (!full.mounted()) GTEST_SKIP() << "the full file system needs root to mount a small tmpfs";
}

}  // namespace
}  // namespace kq::scan

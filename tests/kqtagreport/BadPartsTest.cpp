// Parts that do not belong together, are cut short or hold what is not a row stop the join and
// the report with FILE:LINE, status 1 and no output file.
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "ReportFixture.h"

namespace kq::testing {
namespace {

namespace fs = std::filesystem;

std::string withoutLastLine(const std::string& text) {
    std::size_t end = text.rfind('\n', text.size() - 2);
    return text.substr(0, end + 1);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

std::string firstRow(const std::string& part) {
    std::size_t start = part.find('\n') + 1;
    return part.substr(start, part.find('\n', start) - start + 1);
}

class BadPartsTest : public ::testing::Test {
public:
    void SetUp() override {
        fillMixedTree(tree_, "top");
        fillMixedTree(tree_, "other");
        for (int k = 0; k < 3; ++k) parts_.push_back(scan({"--shard", std::to_string(k) + "/3", "top"}));
    }
    std::string scan(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {"--no-progress", "--meta", "--format", "jsonl"});
        ProgramResult result = runScanner(arguments, tree_.root());
        EXPECT_LE(result.exitCode, 1) << result.err;
        return result.out;
    }
    ScanTree tree_;
    std::vector<std::string> parts_;
};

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
             p[1] = t.scan({"--shard", "1/3", "other"});
         },
         "p1", "1", "a scan of other paths"},
        {"other options",
         [](auto& p, auto& t) {
             p[2] = t.scan({"--check", "--shard", "2/3", "top"});
         },
         "p2", "1", "other options"},
        {"another version", [](auto& p, auto&) { p[1] = replaced(p[1], "\"version\":\"", "\"version\":\"0.9-"); }, "p1",
         "1", "written by kqtagscan 0.9-"},
        {"another split",
         [](auto& p, auto& t) {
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
        std::vector<std::string> parts = parts_;
        c.spoil(parts, *this);
        std::vector<std::string> names;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            names.push_back("p" + std::to_string(i));
            writeFile(directory / names.back(), parts[i]);
        }
        writeFile(directory / "kept.html", "earlier page");
        for (bool join : {true, false}) {
            std::vector<std::string> arguments = names;
            if (join) arguments.insert(arguments.begin(), "--join");
            ProgramResult toOut = runReport(arguments, directory);
            arguments.insert(arguments.end(), {"-o", "kept.html"});
            ProgramResult toFile = runReport(arguments, directory);
            for (const ProgramResult* result : {&toOut, &toFile}) {
                EXPECT_EQ(result->exitCode, 1);
                std::regex form(std::string("kqtagreport: ") + c.file + ":" + c.line + ": [^\n]*" + c.message +
                                "[^\n]*\n");
                EXPECT_TRUE(std::regex_match(result->err, form)) << result->err;
            }
            if (!join) {
                EXPECT_EQ(toOut.out, "");
            }
            EXPECT_EQ(toFile.out, "");
            EXPECT_EQ(readFile(directory / "kept.html"), "earlier page");
            std::size_t leftovers = 0;
            for (const auto& entry : fs::directory_iterator(directory)) {
                leftovers += entry.path().filename().string().ends_with(".tmp");
            }
            EXPECT_EQ(leftovers, 0u);
        }
    }
}

TEST_F(BadPartsTest, ReportNeedsJsonLinesAndJoinTakesEveryFormat) {
    ProgramResult csv = runScanner({"--no-progress", "--meta", "--format", "csv", "top"}, tree_.root());
    writeFile(tree_.root() / "scan.csv", csv.out);
    ProgramResult report = runReport({"scan.csv"}, tree_.root());
    EXPECT_EQ(report.exitCode, 1);
    EXPECT_NE(report.err.find("kqtagreport: scan.csv:1: a scan in csv"), std::string::npos) << report.err;
    ProgramResult join = runReport({"--join", "scan.csv"}, tree_.root());
    EXPECT_EQ(join.exitCode, 0) << join.err;
    EXPECT_EQ(join.out, runScanner({"--no-progress", "--format", "csv", "top"}, tree_.root()).out);
}

}  // namespace
}  // namespace kq::testing

// Operands that overlap (given twice, one inside another, spelled with "..", reached through a
// link) are walked once: each file has one row, where the first operand to cover it put it.
#include <filesystem>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/ScanTree.h"

namespace kq::scan {
namespace {

namespace fs = std::filesystem;
using test::ProgramResult;
using test::runScanner;
using test::ScanTree;

const fs::path kExamples = KQ_EXAMPLES_DIR;

struct OperandCase {
    std::vector<std::string> arguments;
    std::vector<std::string> paths;  // the rows, in order
    std::string notes;               // what standard error says
};

TEST(OperandTest, AnOperandCoveredByAnotherIsWalkedOnce) {
    ScanTree tree;
    for (const char* path :
         {"top/x.pdf", "top/a/y.pdf", "top/a/b/z.pdf", "top/c.pdf", "top/d/w.pdf", "outside/o.pdf"}) {
        tree.copy(kExamples / "report-tagged.pdf", path);
    }
    tree.symlink("top", "top-link");
    tree.symlink("top/a", "a-link");
    tree.symlink("../outside", "top/out");
    tree.symlink("x.pdf", "top/x-link.pdf");
    const std::vector<std::string> top = {"top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/d/w.pdf", "top/x.pdf"};
    auto with = [](std::vector<std::string> first, const std::vector<std::string>& rest) {
        first.insert(first.end(), rest.begin(), rest.end());
        return first;
    };
    const OperandCase cases[] = {
        {{"top", "top"}, top, "kqtagscan: top: already scanned as part of top\n"},
        {{"top", "top/a", "top/a/b/z.pdf"},
         top,
         "kqtagscan: top/a: already scanned as part of top\n"
         "kqtagscan: top/a/b/z.pdf: already scanned as part of top\n"},
        // An earlier operand inside a later one is passed over there, and keeps its place.
        {{"top/d", "top"}, {"top/d/w.pdf", "top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/x.pdf"}, ""},
        {{"top/a/../d", "top"}, {"top/a/../d/w.pdf", "top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/x.pdf"}, ""},
        {{"top/x.pdf", "top", "./top/x.pdf"},
         {"top/x.pdf", "top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/d/w.pdf"},
         "kqtagscan: ./top/x.pdf: already scanned as part of top/x.pdf\n"},
        // Links given as operands are followed, and compared by what they lead to.
        {{"top", "top-link", "top/x-link.pdf"},
         top,
         "kqtagscan: top-link: already scanned as part of top\n"
         "kqtagscan: top/x-link.pdf: already scanned as part of top\n"},
        {{"a-link", "top"}, with({"a-link/b/z.pdf", "a-link/y.pdf"}, {"top/c.pdf", "top/d/w.pdf", "top/x.pdf"}), ""},
        {{"top/out", "outside"}, {"top/out/o.pdf"}, "kqtagscan: outside: already scanned as part of top/out\n"},
        // Without -L the walk of top does not enter top/out, so outside is walked on its own.
        {{"top", "outside"}, with(top, {"outside/o.pdf"}), ""},
        // With -L it does, and so outside has been walked already.
        {{"-L", "top", "outside"},
         {"top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/d/w.pdf", "top/out/o.pdf", "top/x-link.pdf", "top/x.pdf"},
         "kqtagscan: outside: already scanned as part of top\n"},
        {{"-L", "top/x-link.pdf", "top"},
         {"top/x-link.pdf", "top/a/b/z.pdf", "top/a/y.pdf", "top/c.pdf", "top/d/w.pdf", "top/out/o.pdf", "top/x.pdf"},
         ""},
    };
    for (const OperandCase& c : cases) {
        std::string trace;
        for (const std::string& argument : c.arguments) trace += argument + " ";
        SCOPED_TRACE(trace);
        std::vector<std::string> arguments = {"--no-progress", "--summary", "--format", "jsonl"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        ProgramResult run = runScanner(arguments, tree.root());
        EXPECT_EQ(run.exitCode, 0) << run.err;
        std::vector<std::string> paths;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) paths.push_back(nlohmann::json::parse(line).at("path"));
        EXPECT_EQ(paths, c.paths);
        EXPECT_TRUE(run.err.starts_with(c.notes + "kqtagscan summary\n")) << run.err;
        EXPECT_NE(run.err.find("\n  files seen: " + std::to_string(c.paths.size()) + "\n"), std::string::npos)
            << run.err;
    }
}

// A list of files names each file once: a file listed again, by the same name, another spelling,
// a link or another hard link, gets no second row, only a note, as an operand given twice does.
TEST(OperandTest, AFileListedTwiceHasOneRow) {
    ScanTree tree;
    tree.copy(kExamples / "report-tagged.pdf", "top/x.pdf");
    tree.copy(kExamples / "report-tagged.pdf", "top/y.pdf");
    tree.symlink("x.pdf", "top/x-link.pdf");
    fs::create_hard_link(tree.root() / "top/y.pdf", tree.root() / "top/y-hard.pdf");
    tree.write("list", "top/x.pdf\ntop/y.pdf\ntop/x.pdf\n./top/x.pdf\ntop/x-link.pdf\ntop/y-hard.pdf\ntop/y.pdf\n");
    ProgramResult run =
        runScanner({"--no-progress", "--summary", "--format", "jsonl", "--files-from", "list"}, tree.root());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> paths;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) paths.push_back(nlohmann::json::parse(line).at("path"));
    EXPECT_EQ(paths, (std::vector<std::string>{"top/x.pdf", "top/y.pdf"}));
    EXPECT_TRUE(
        run.err.starts_with("kqtagscan: top/x.pdf: already scanned as top/x.pdf\n"
                            "kqtagscan: ./top/x.pdf: already scanned as top/x.pdf\n"
                            "kqtagscan: top/x-link.pdf: already scanned as top/x.pdf\n"
                            "kqtagscan: top/y-hard.pdf: already scanned as top/y.pdf\n"
                            "kqtagscan: top/y.pdf: already scanned as top/y.pdf\n"
                            "kqtagscan summary\n"))
        << run.err;
    EXPECT_NE(run.err.find("\n  files seen: 2\n"), std::string::npos) << run.err;
}

}  // namespace
}  // namespace kq::scan

// The parts of a sharded scan, joined, are byte for byte what one scan prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ReportFixture.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

struct JoinCase {
    std::vector<std::string> options;
    std::vector<std::string> paths;
};

class JoinTest : public ::testing::TestWithParam<JoinCase> {
protected:
    void SetUp() override {
        fillMixedTree(tree_, "top");
        fs::create_directories(tree_.root() / "parts");
    }
    ScanTree tree_;
};

TEST_P(JoinTest, EightShardsJoinedEqualOneScan) {
    const JoinCase& c = GetParam();
    constexpr int kShards = 8;
    std::vector<std::string> base = {"--no-progress", "-j", "3"};
    base.insert(base.end(), c.options.begin(), c.options.end());

    std::vector<std::string> one = base;
    one.insert(one.end(), c.paths.begin(), c.paths.end());
    ProgramResult whole = runScanner(one, tree_.root());
    ASSERT_LE(whole.exitCode, 1) << whole.err;
    ASSERT_FALSE(whole.out.empty());

    std::vector<std::string> parts;
    std::size_t rowsInParts = 0;
    for (int k = 0; k < kShards; ++k) {
        std::vector<std::string> arguments = base;
        arguments.insert(arguments.end(), {"--meta", "--shard", std::to_string(k) + "/" + std::to_string(kShards)});
        arguments.insert(arguments.end(), c.paths.begin(), c.paths.end());
        ProgramResult part = runScanner(arguments, tree_.root());
        ASSERT_LE(part.exitCode, 1) << part.err;
        std::string name = "parts/" + std::to_string(k);
        writeFile(tree_.root() / name, part.out);
        parts.push_back(name);
        rowsInParts += std::count(part.out.begin(), part.out.end(), '\n');
    }
    ASSERT_GT(rowsInParts, 0u);
    std::mt19937 random(7);
    std::shuffle(parts.begin(), parts.end(), random);

    std::vector<std::string> join = {"--join"};
    join.insert(join.end(), parts.begin(), parts.end());
    ProgramResult joined = runReport(join, tree_.root());
    ASSERT_EQ(joined.exitCode, 0) << joined.err;
    EXPECT_EQ(joined.err, "");
    EXPECT_EQ(joined.out, whole.out);

    // The same through a file, which appears whole.
    join.insert(join.end(), {"-o", "joined"});
    ASSERT_EQ(runReport(join, tree_.root()).exitCode, 0);
    EXPECT_EQ(readFile(tree_.root() / "joined"), whole.out);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, JoinTest,
    ::testing::Values(JoinCase{{"--format", "kq"}, {"top"}}, JoinCase{{"--format", "csv"}, {"top"}},
                      JoinCase{{"--format", "csv", "--check"}, {"top"}}, JoinCase{{"--format", "jsonl"}, {"top"}},
                      JoinCase{{"--format", "jsonl", "--check"}, {"top"}},
                      // Operands in any order, one inside another, a file, one named twice.
                      JoinCase{{"--format", "jsonl"}, {"top/many", "top", "top/a.pdf", "top/many"}},
                      JoinCase{{"--format", "kq"}, {"top/a", "top/letter.doc", "top/a"}}));

}  // namespace
}  // namespace kq::test

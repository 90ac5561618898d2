// The workbook: its text cells read back as the names were, and it is written whole or not at all.
// (Every cell against its row, in readers that are not ours: workbook_test.py.)
#include <gtest/gtest.h>

#include "ReportFixture.h"
#include "tools/kqtagreport/SheetText.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

TEST(SheetTextTest, EscapesWhatReadersWouldDecodeAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::string cell;
    };
    const std::vector<Case> cases = {
        {"=1+1.docx", "=1+1.docx"},
        {"_x0041_.docx", "_x005F_x0041_.docx"},
        {"_X0041_ _x004g_ _x41_", "_X0041_ _x004g_ _x41_"},  // not the escape: upper-case X, no hex, short
        {"a_x00e9_b", "a_x005F_x00e9_b"},
        // Two escapes that share their "_": both kept, so a reader decoding left to right gets the text.
        {"_x005F_x0041_", "_x005F_x005F_x005F_x0041_"},
        {std::string("nul\0.pdf", 8), "nul_x0000_.pdf"},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", "_xFFFE__xFFFF_"},
        {"not-utf8-\xFF\xFE.jpg", "not-utf8-\xEF\xBF\xBD\xEF\xBF\xBD.jpg"},
        {"письмо\r\n\t\x01", "письмо\r\n\t\x01"},  // the library escapes these itself
        {"\xEF\xBF\xBD_x41_.pdf", "\xEF\xBF\xBD_x41_.pdf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(audit::sheetText(c.text), c.cell) << c.text;
        // The cells that skip the escape are exactly those it would leave alone.
        EXPECT_EQ(audit::isSheetText(c.text), c.cell == c.text) << c.text;
    }
}

class WorkbookTest : public ::testing::Test {
protected:
    void SetUp() override {
        fillMixedTree(tree_, "top");
        ProgramResult scan = runScanner({"--no-progress", "--meta", "--format", "jsonl", "top"}, tree_.root());
        ASSERT_LE(scan.exitCode, 1) << scan.err;
        part_ = scan.out;
        writeFile(tree_.root() / "scan.jsonl", part_);
    }
    ScanTree tree_;
    std::string part_;
};

TEST_F(WorkbookTest, IsChosenByTheNameOrTheOptionAndIsAWorkbook) {
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"scan.jsonl", "-o", "audit.xlsx"},
                                                      {"scan.jsonl", "-o", "AUDIT.XLSX"},
                                                      {"scan.jsonl", "--xlsx", "-o", "audit.bin"}}) {
        SCOPED_TRACE(arguments.back());
        ProgramResult report = runReport(arguments, tree_.root());
        ASSERT_EQ(report.exitCode, 0) << report.err;
        std::string book = readFile(tree_.root() / arguments.back());
        EXPECT_TRUE(book.starts_with("PK\x03\x04"));
        EXPECT_NE(book.find("xl/worksheets/sheet4.xml"), std::string::npos);
    }
    ProgramResult out = runReport({"scan.jsonl", "--xlsx"}, tree_.root());
    ASSERT_EQ(out.exitCode, 0) << out.err;
    EXPECT_TRUE(out.out.starts_with("PK\x03\x04"));
    // Never over one of its inputs.
    ProgramResult onto = runReport({"scan.jsonl", "--xlsx", "-o", "scan.jsonl"}, tree_.root());
    EXPECT_EQ(onto.exitCode, 2);
    EXPECT_NE(onto.err.find("the same file as the part scan.jsonl"), std::string::npos) << onto.err;
    EXPECT_EQ(readFile(tree_.root() / "scan.jsonl"), part_);
    ProgramResult join = runReport({"scan.jsonl", "--join", "--xlsx"}, tree_.root());
    EXPECT_EQ(join.exitCode, 2);
    EXPECT_NE(join.err.find("kqtagreport: --join writes the scan in its own format, not a workbook"), std::string::npos)
        << join.err;
}

TEST_F(WorkbookTest, IsWrittenWholeOrNotAtAllAndLeavesNothingBehind) {
    ScanTree scratch;
    RunOptions options{tree_.root().string(), {}, {{"TMPDIR", scratch.root().string()}}};
    auto report = [&](const std::vector<std::string>& arguments) {
        return runProgram(std::string(KQ_BIN_DIR) + "/kqtagreport", arguments, options);
    };
    writeFile(tree_.root() / "audit.xlsx", "the audit of last week");
    // Cut short after its rows: read to the end before anything is written.
    writeFile(tree_.root() / "cut.jsonl", part_.substr(0, part_.rfind("{\"kqtagscan_end\"")));
    ProgramResult cut = report({"cut.jsonl", "-o", "audit.xlsx"});
    EXPECT_EQ(cut.exitCode, 1);
    EXPECT_NE(cut.err.find("cut short"), std::string::npos) << cut.err;
    EXPECT_EQ(readFile(tree_.root() / "audit.xlsx"), "the audit of last week");

    ProgramResult whole = report({"scan.jsonl", "-o", "audit.xlsx"});
    ASSERT_EQ(whole.exitCode, 0) << whole.err;
    EXPECT_TRUE(readFile(tree_.root() / "audit.xlsx").starts_with("PK\x03\x04"));
    // Nothing beside it, nothing in the temporary directory.
    for (const auto& entry : fs::directory_iterator(tree_.root())) {
        std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "top" || name.ends_with(".jsonl") || name == "audit.xlsx") << name;
    }
    EXPECT_TRUE(fs::is_empty(scratch.root()));
}

}  // namespace
}  // namespace kq::test

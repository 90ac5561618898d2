/*
 * Runs the scanner with --check over a fresh tree of made OLE documents, made PDFs and copied
 * examples, and compares what it says of each file: whether its size changed since it was
 * optimized, and whether the two copies of its tag disagree. SetUp builds the same tree for each
 * test, so the expected tables and the calls in SetUp have to change together. One test reads the
 * answers as JSON keys, one as CSV columns and a summary line, and the last checks the option's
 * refusal and its absence.
 */
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "filetag/OleFixtures.h"
#include "support/PdfFixture.h"
#include "support/ScanTree.h"

namespace kq::scan {
namespace {

using test::runScanner;
using test::ScanTree;

// D7.0.5 as a tag blob and as text, S10.11.12 as a blob and as upper-case text, and S8.1.9.
const oletest::Bytes kDesktopBlob = {1, 2, 0x70, 0x50};
// The four bytes of kDesktopBlob written as hex digits: 1, 2, 0x70, 0x50 give 01 02 70 50.
constexpr const char* kDesktopHex = "01027050";
const oletest::Bytes kLetteredBlob = {1, 2, 0xAB, 0xCD};
// The blob's last bytes, 0xAB and 0xCD, have letters among their hex digits, without which letter
// case could not be tested.
constexpr const char* kLetteredHexUpper = "0102ABCD";
constexpr const char* kServerHex = "01028191";
constexpr const char* kDesktopTag = "D7.9.9-659600-123456";
// Differs from kDesktopTag in the first letter alone, which is enough for the copies to disagree.
constexpr const char* kServerTag = "S7.9.9-659600-123456";

// An empty optional means that the key must be missing from the row, which is not the same as
// false.
struct Expected {
    std::optional<bool> changed;
    std::optional<bool> disagree;
};

// Keeps a missing key apart from false. A value that is there but is not a boolean makes get
// throw, which fails the test.
std::optional<bool> answer(const nlohmann::json& row, const char* key) {
    if (!row.contains(key)) return std::nullopt;
    return row.at(key).get<bool>();
}

class CheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        ole("ole/same.doc",
            {{"KQTAG", cfb::PropValue::blob(kDesktopBlob)}, {"KQTAG2", cfb::PropValue::lpstr(kDesktopHex)}});
        ole("ole/case.doc",
            {{"KQTAG", cfb::PropValue::blob(kLetteredBlob)}, {"KQTAG2", cfb::PropValue::lpwstr(kLetteredHexUpper)}});
        ole("ole/differ.doc",
            {{"KQTAG", cfb::PropValue::blob(kDesktopBlob)}, {"KQTAG2", cfb::PropValue::lpstr(kServerHex)}});
        // With no KQTAG2 there is nothing to compare the blob with; the expected answer is still
        // false, not a missing key.
        ole("ole/blob-only.doc", {{"KQTAG", cfb::PropValue::blob(kDesktopBlob)}});
        pdf("pdf/same.pdf", kDesktopTag, kDesktopTag);
        pdf("pdf/differ.pdf", kDesktopTag, kServerTag);
        // The blank Info entry does not count as a differing copy: the tag is taken from the XMP
        // packet, and the expected answer is no disagreement.
        pdf("pdf/info-blank.pdf", "", kServerTag);
        pdf("pdf/info-only.pdf", kDesktopTag, std::nullopt);
        for (const char* name :
             {"budget.xls", "slides.ppt", "letter.docx", "photo-tagged.jpg", "report-untagged.pdf"}) {
            tree_.copy(std::string(KQ_EXAMPLES_DIR) + "/" + name, std::string("examples/") + name);
        }
    }

    void ole(const std::string& relative, const oletest::Properties& properties) {
        std::filesystem::create_directories((tree_.root() / relative).parent_path());
        oletest::makeDocument(tree_.root() / relative, &properties);
    }

    // An empty optional for `xmp` leaves the fixture's metadata as it is by default, while an
    // empty `info` still writes the kqvlTag key with an empty value.
    void pdf(const std::string& relative, const std::string& info, const std::optional<std::string>& xmp) {
        std::filesystem::create_directories((tree_.root() / relative).parent_path());
        test::PdfFixture fixture;
        fixture.info = {{"kqvlTag", info}};
        if (xmp) fixture.metadata = test::crlfPacket(*xmp);
        test::writePdf(tree_.root() / relative, fixture);
    }

    ScanTree tree_;
};

TEST_F(CheckTest, AnswersBothQuestionsPerFileInJsonLines) {
    const std::map<std::string, Expected> expected = {
        {"ole/same.doc", {std::nullopt, false}},  // the made documents record no size
        {"ole/case.doc", {std::nullopt, false}},  // the text's letter case is not a difference
        {"ole/differ.doc", {std::nullopt, true}},
        {"ole/blob-only.doc", {std::nullopt, false}},
        {"pdf/same.pdf", {true, false}},
        {"pdf/differ.pdf", {true, true}},
        {"pdf/info-blank.pdf", {true, false}},
        {"pdf/info-only.pdf", {true, false}},
        {"examples/budget.xls", {false, false}},
        {"examples/slides.ppt", {true, false}},
        {"examples/letter.docx", {true, std::nullopt}},  // a package keeps the tag once
        {"examples/photo-tagged.jpg", {std::nullopt, std::nullopt}},
        {"examples/report-untagged.pdf", {std::nullopt, std::nullopt}},
    };
    // With four jobs, rows are looked up by path, so this test does not depend on their order.
    auto result = runScanner({"--no-progress", "--check", "--format", "jsonl", "-j", "4", "."}, tree_.root());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.out);
    std::string line;
    std::size_t rows = 0;
    while (std::getline(lines, line)) {
        nlohmann::json row = nlohmann::json::parse(line);
        // The operand is ".", so "./ole/same.doc" has to lose two characters to match the map's
        // key "ole/same.doc".
        std::string path = row.at("path").get<std::string>().substr(2);  // "./"
        auto found = expected.find(path);
        ASSERT_NE(found, expected.end()) << path;
        EXPECT_EQ(answer(row, "changed_since_optimized"), found->second.changed) << path;
        EXPECT_EQ(answer(row, "copies_disagree"), found->second.disagree) << path;
        ++rows;
    }
    // The lookups above catch a row too many; the count catches a file that got no row.
    EXPECT_EQ(rows, expected.size());
}

TEST_F(CheckTest, AddsTwoColumnsToCsvAndCountsChangedFilesInTheSummary) {
    auto result = runScanner({"--no-progress", "--check", "--summary", "--format", "csv", "examples", "pdf/differ.pdf"},
                             tree_.root());
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // Compares the whole text, so row order and CRLF count too. budget.xls has 5120 in both size
    // columns and gets N; letter.docx has 2048 against 1368 and gets Y. An empty cell stands for a
    // question without an answer.
    EXPECT_EQ(
        result.out,
        "Directory,Name,Optimized,Version,Last Optimized Size,Current Size,Allow JPEG,Crop,Flatten,"
        "Allow Resizing,Delete Piece Info,DPI,Target Width,Target Height,JPEG Quality,Status,Reason,"
        "Changed Since Optimized,Copies Disagree\r\n"
        "examples,budget.xls,Y,7.1.2  server,5120,5120,off,off,off,off,,96,0,0,0,tagged,,N,N\r\n"
        "examples,letter.docx,Y,7.0.5  desktop,2048,1368,on,on,off,on,,150,1024,768,8,tagged,,Y,\r\n"
        "examples,photo-tagged.jpg,Y,,,915,,,,,,,,,8,tagged,,,\r\n"
        "examples,report-untagged.pdf,,,,731,,,,,,,,,,untagged,,,\r\n"
        "examples,slides.ppt,Y,7.0.5  desktop,14336,14848,on,off,on,off,,200,1280,720,10,tagged,,Y,N\r\n" +
            [&] {
                // The made PDF's size is whatever qpdf wrote.
                std::string size = std::to_string(std::filesystem::file_size(tree_.root() / "pdf/differ.pdf"));
                // 123456 is the last part of kDesktopTag, the size recorded in it; the real size
                // differs, hence the first Y. The second is for the server tag in the XMP packet.
                return "pdf,differ.pdf,Y,7.0.5  desktop,123456," + size + ",on,,,off,on,,,,,tagged,,Y,Y\r\n";
            }());
    // The three are letter.docx, slides.ppt and differ.pdf; budget.xls kept its size, and the
    // other two rows have no answer.
    EXPECT_NE(result.err.find("  changed since optimization: 3\n"), std::string::npos) << result.err;
}

TEST_F(CheckTest, IsRefusedForTheKqFormatAndLeavesTheSummaryAloneWithoutIt) {
    // No --format is given, so this is the default format. The refusal has to come before any row
    // is printed.
    auto refused = runScanner({"--no-progress", "--check", "examples"}, tree_.root());
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find("--check"), std::string::npos);

    auto plain = runScanner({"--no-progress", "--summary", "--format", "csv", "examples"}, tree_.root());
    EXPECT_EQ(plain.exitCode, 0);
    EXPECT_EQ(plain.out.find("Changed Since Optimized"), std::string::npos);
    EXPECT_EQ(plain.err.find("changed since"), std::string::npos);
}

}  // namespace
}  // namespace kq::scan

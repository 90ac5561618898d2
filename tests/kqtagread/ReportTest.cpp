/*
 * Pins down the small text and lookup rules behind a report: which kind an extension stands for,
 * how versions, numbers and switches are worded, and how a row and the header are joined. The
 * functions are called directly with literal values, so no file is opened.
 */
#include <gtest/gtest.h>

#include "report/FileTagReader.h"
#include "report/ReportColumns.h"

namespace kq {
namespace {

// Only what follows the last dot of the last path component counts, in either case:
// dir.pptx/sheet.xlsx is Excel and report.docx.bak is unknown. A bare ".docx" still counts as
// Word, while "docx" without a dot does not.
TEST(ExtensionKindTest, Table) {
    struct Case {
        const char* path;
        kinds::ExtensionKind kind;
    };
    const Case cases[] = {
        {"report.docx", kinds::ExtensionKind::kWord},
        {"/x/report.DOCX", kinds::ExtensionKind::kWord},
        {"a.DoTm", kinds::ExtensionKind::kWord},
        {".docx", kinds::ExtensionKind::kWord},
        {"dir.pptx/sheet.xlsx", kinds::ExtensionKind::kExcel},
        {"show.ppsm", kinds::ExtensionKind::kPowerPoint},
        {"photo.JFIF", kinds::ExtensionKind::kJpeg},
        {"paper.pdf", kinds::ExtensionKind::kPdf},
        {"scan.tif", kinds::ExtensionKind::kTiff},
        {"bundle.zip", kinds::ExtensionKind::kZip},
        {"report.docx.bak", kinds::ExtensionKind::kUnknown},
        {"notes.txt", kinds::ExtensionKind::kUnknown},
        {"README", kinds::ExtensionKind::kUnknown},
        {"dir.docx/", kinds::ExtensionKind::kUnknown},
        {"a.", kinds::ExtensionKind::kUnknown},
        {"..", kinds::ExtensionKind::kUnknown},
        {"docx", kinds::ExtensionKind::kUnknown},
        {"r\xC3\xA9sum\xC3\xA9.DOC", kinds::ExtensionKind::kWord},
    };
    for (const auto& c : cases) EXPECT_EQ(report::extensionKind(c.path), c.kind) << c.path;
}

TEST(FormattingTest, VersionText) {
    // Major version 7 without the server flag gives a fixed 7.0.5 whatever the other numbers are;
    // with the flag, 7.9.9 is kept. The last flag shows only for a version other than 7 that is
    // not a server.
    EXPECT_EQ(report::FileTagReader::versionText(7, 9, 9, false, false), "7.0.5  desktop");
    EXPECT_EQ(report::FileTagReader::versionText(7, 9, 9, true, false), "7.9.9  server");
    EXPECT_EQ(report::FileTagReader::versionText(5, 1, 2, false, true), "5.1.2 (Unknown product)");
    EXPECT_EQ(report::FileTagReader::versionText(5, 1, 2, false, false), "5.1.2  desktop");
    EXPECT_EQ(report::FileTagReader::versionText(5, 1, 2, true, true), "5.1.2  server");
    EXPECT_EQ(report::FileTagReader::versionText(7, 9, 9, false, true), "7.0.5  desktop");
    EXPECT_EQ(report::FileTagReader::numberText(0), "0");
    EXPECT_EQ(report::FileTagReader::numberText(-1), "-1");
    EXPECT_EQ(report::FileTagReader::switchText(true), "on");
    EXPECT_EQ(report::FileTagReader::switchText(false), "off");
}

TEST(JoinRowTest, SeparatorsFollowOnlyANonEmptyPrefix) {
    // No values at all give no text, not even the leading newline.
    EXPECT_EQ(report::joinRow({}), "");
    EXPECT_EQ(report::joinRow({{report::kDirectory, "\"d\""}, {report::kName, "\"n\""}}),
              "\n\"d\",\"n\"" + std::string(13, ','));
    // The directory here is two quote characters, so it is not empty and each of the fourteen
    // later columns gets its separator: fourteen commas, then the 5.
    EXPECT_EQ(report::joinRow({{report::kDirectory, "\"\""}, {report::kJpegQuality, "5"}}),
              "\n\"\"" + std::string(14, ',') + "5");
    // With no directory value the first separator is never written.
    EXPECT_EQ(report::joinRow({{report::kName, "n"}, {report::kOptimized, "Y"}}), "\nn,Y" + std::string(12, ','));
}

TEST(HeaderTextTest, FifteenColumnsInKeyOrder) {
    EXPECT_EQ(report::headerText(),
              "Directory,Name,Optimized,Version,Last Optimized Size,Current Size,Allow JPEG,Crop,Flatten,"
              "Allow Resizing,Delete Piece Info,DPI,Target Width,Target Height,JPEG Quality");
}

}  // namespace
}  // namespace kq

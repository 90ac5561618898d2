/*
 * Holds the reader, the scanner and the writer to one table of file kinds. The first test builds
 * names from each row's extensions and compares every program's answer with that row, then tries
 * names that must match no row. The second checks the table itself, since the first could not give
 * clear answers if two rows shared a kind or an extension. The names are plain strings for which
 * no file is created here.
 */
#include "kinds/FileKinds.h"

#include <gtest/gtest.h>
#include <string>

#include "report/FileTagReader.h"
#include "tools/kqtagscan/ScanKind.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::test {
namespace {

// Changes ASCII letters only, whatever the locale; digits and other characters stay as they are.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

kinds::Writer writerOf(const std::string& path) {
    const tagwrite::TagWriter* writer = tagwrite::writerFor(path);
    return writer != nullptr ? writer->serves : kinds::Writer::kNone;
}

// Whether kqtagwrite takes --optimized, which only the image tag keeps, for the file.
bool writerTakesOptimized(const std::string& path) {
    tagwrite::TagRequest request;
    request.file = path;
    request.optimized = true;
    return !tagwrite::imageUsageError(request).has_value();
}

// The reader, the scanner (with and without --png) and the writer each tell a file's kind by the
// table alone, whatever the extension's letter case.
TEST(FileKindsTest, EveryProgramPicksFilesByTheTable) {
    std::size_t namesTried = 0;
    std::size_t extensions = 0;
    for (const kinds::KindRow& row : kinds::table()) {
        for (std::string_view extension : row.extensions) {
            // For "docx" these are "a.docx", "dir.x/A.DOCX" and "b.c.Docx": a dot in the folder or
            // earlier in the name must not be taken for the extension's.
            for (const std::string& name :
                 {"a." + std::string(extension), "dir.x/A." + upper(std::string(extension)),
                  "b.c." + upper(std::string(extension.substr(0, 1))) + std::string(extension.substr(1))}) {
                SCOPED_TRACE(name);
                ++namesTried;
                // A kind that is on request is unknown to the reader and to a plain scan; the scan
                // with its flag set must still name it. The writer's answers do not depend on
                // this.
                const kinds::ExtensionKind byDefault = row.onRequest ? kinds::ExtensionKind::kUnknown : row.kind;
                EXPECT_EQ(report::extensionKind(name), byDefault);
                EXPECT_EQ(scan::scanKind(name, false), byDefault);
                EXPECT_EQ(scan::scanKind(name, true), row.kind);
                EXPECT_EQ(writerOf(name), row.writer);
                EXPECT_EQ(tagwrite::isOfficeDocument(name), row.office);
                EXPECT_EQ(writerTakesOptimized(name), row.imageTag);
                EXPECT_EQ(kinds::isOffice(row.kind), row.office);
                EXPECT_EQ(kinds::hasRow(row.kind), row.hasRow);
                EXPECT_FALSE(row.jsonlName.empty());
            }
        }
    }
    for (const kinds::KindRow& row : kinds::table()) extensions += row.extensions.size();
    // Three spellings per extension: a table of 10 extensions must give 30 names.
    EXPECT_EQ(namesTried, 3 * extensions);

    // Near misses: no dot, nothing after the dot, a known extension that is not last, one with an
    // extra character, and a folder's name.
    for (const char* name :
         {"notes.txt", "README", "docx", "a.", "..", ".", "report.docx.bak", "a.pngx", "dir.pdf/", "a.jpeg2"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(report::extensionKind(name), kinds::ExtensionKind::kUnknown);
        EXPECT_EQ(scan::scanKind(name, true), kinds::ExtensionKind::kUnknown);
        EXPECT_EQ(writerOf(name), kinds::Writer::kNone);
        EXPECT_FALSE(writerTakesOptimized(name));
    }
}

// A kind has one row, and an extension names one kind.
TEST(FileKindsTest, EachKindAndExtensionHasOneRow) {
    for (const kinds::KindRow& row : kinds::table()) {
        // Compares addresses, so a second row of the same kind fails even if its contents are
        // equal.
        EXPECT_EQ(kinds::rowOf(row.kind), &row);
        for (std::string_view extension : row.extensions) {
            int rows = 0;
            for (const kinds::KindRow& other : kinds::table()) {
                // The row itself is counted too, so 1 means no other entry, and an extension
                // listed twice within one row also fails.
                for (std::string_view entry : other.extensions) rows += entry == extension ? 1 : 0;
            }
            EXPECT_EQ(rows, 1) << extension;
        }
    }
    EXPECT_EQ(kinds::rowOf(kinds::ExtensionKind::kUnknown), nullptr);
}

}  // namespace
}  // namespace kq::test

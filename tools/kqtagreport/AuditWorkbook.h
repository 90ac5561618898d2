#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Exception.h"
#include "tools/kqtagreport/PartReader.h"
#include "tools/kqtagreport/ScanTotals.h"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace kq::audit {

// The workbook cannot be made: the library's or the system's words.
class WorkbookError : public Exception {
public:
    explicit WorkbookError(std::string text) : text_(std::move(text)) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

struct WorkbookOptions {
    unsigned depth = 2;
    std::size_t partCount = 1;
    // One line for each part stopped before its walk finished; the workbook then says it is incomplete.
    std::vector<std::string> incomplete;
};

// The audit as an .xlsx workbook, streamed: the rows go to their sheets as they come, in the
// library's constant-memory mode, so memory stays flat however many rows there are. Sheets, in
// this order: "Summary" (scope and totals, written last), "Needs a look" (every file changed
// since optimized, whose copies disagree, or unreadable), "Folders", then every row on "Files",
// continued on "Files 2" and so on past `rowsPerSheet` rows. Every value keeps its type: numbers
// as numbers, flags as booleans, and text, names above all, as string cells, never a formula.
class AuditWorkbook {
public:
    // The most data rows a sheet holds below its header.
    static constexpr std::size_t kMaxRowsPerSheet = 1048575;

    // Writes to `file`, which the caller keeps private until the workbook is closed; the
    // library's own temporary files go to `scratchFolder`.
    AuditWorkbook(const ScanHeader& scan, const std::string& file, const std::string& scratchFolder,
                  std::size_t rowsPerSheet = kMaxRowsPerSheet);
    ~AuditWorkbook();
    AuditWorkbook(const AuditWorkbook&) = delete;
    AuditWorkbook& operator=(const AuditWorkbook&) = delete;

    // One JSON lines row. Throws WorkbookError.
    void add(const PartRow& row);
    // Writes the summary and the folders and closes the file. Throws WorkbookError.
    void finish(const EndTotals& end, const ScanTotals& totals, const WorkbookOptions& options);

    // One sheet being filled row by row, with the widest text of each column so far.
    struct Sheet {
        lxw_worksheet* sheet = nullptr;
        std::uint32_t rows = 0;  // the header included
        std::vector<std::size_t> widths;
    };

private:
    Sheet addSheet(const std::string& name, const std::vector<std::string>& headers);
    void closeSheet(Sheet& sheet, bool filter = true);
    static void checkWritten(const Sheet& sheet);
    void text(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::string_view value,
              lxw_format* format = nullptr);
    // A row's string, handed to the library as it is where it needs no escape.
    void fieldText(Sheet& sheet, std::uint32_t row, std::uint16_t column, const std::string& value);
    void widen(Sheet& sheet, std::uint16_t column, std::string_view value);
    // A text that runs on over the cells beside it, left out of the column's width.
    void note(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::string_view value,
              lxw_format* format = nullptr);
    void number(Sheet& sheet, std::uint32_t row, std::uint16_t column, double value, lxw_format* format);
    void integer(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::int64_t value);
    void boolean(Sheet& sheet, std::uint32_t row, std::uint16_t column, bool value);
    // A row of the Files sheets, from the row's members, and again on "Needs a look" where it needs one.
    struct RowCells;
    void startFilesSheet();
    static RowCells cellsOf(const FlatJsonParser& fields);
    void writeFileRow(Sheet& sheet, std::uint32_t at, const RowCells& row, const std::string& path);
    void markErrors(Sheet& sheet, std::uint32_t at, const RowCells& row);
    void addAttention(const RowCells& row, const std::string& path);
    // The Summary sheet, part by part: each part from the row `at` on, returning the row after it.
    void writeSummary(const EndTotals& end, const ScanTotals& totals, const WorkbookOptions& options);
    std::uint32_t writeTitle(std::uint32_t at, const WorkbookOptions& options);
    std::uint32_t writeScope(std::uint32_t at, const WorkbookOptions& options);
    std::uint32_t writeTotals(std::uint32_t at, const EndTotals& end, const ScanTotals& totals);
    std::uint32_t writeKinds(std::uint32_t at, const ScanTotals& totals);
    std::uint32_t writeVersions(std::uint32_t at, const ScanTotals& totals);
    void writeClosingNotes(std::uint32_t at, const WorkbookOptions& options);
    // A label and a whole number beside it.
    void count(std::uint32_t at, std::string_view name, std::uint64_t value);
    void writeFolders(const ScanTotals& totals);

    const ScanHeader& scan_;
    std::size_t rowsPerSheet_;
    struct FreeBook {
        void operator()(lxw_workbook* book) const;
    };
    // The buffers of the library's temporary files of the rows: they go after the workbook,
    // which closes those files, whichever way the object goes.
    std::vector<std::unique_ptr<char[]>> rowBuffers_;
    std::unique_ptr<lxw_workbook, FreeBook> book_;
    lxw_format* header_ = nullptr;
    lxw_format* title_ = nullptr;
    lxw_format* whole_ = nullptr;
    lxw_format* share_ = nullptr;
    lxw_format* alarm_ = nullptr;
    Sheet summary_;
    Sheet attention_;
    Sheet folders_;
    std::vector<Sheet> files_;
    std::vector<std::uint16_t> fileColumns_;  // the Files columns this scan has, as kFileColumns indices
    std::vector<int> sheetColumn_;            // by kFileColumns index: its column, or -1
    std::string scratch_;
    std::uint64_t attentionLeftOut_ = 0;
    std::string cellText_;
};

}  // namespace kq::audit

/*
 * Builds an Excel workbook from the rows of a tag scan, using libxlsxwriter in its constant-memory
 * mode. The constructor makes the summary, attention and folder sheets; add then puts each row on
 * the current Files sheet, starts another when that one is full, and repeats on the attention
 * sheet the rows that need it. finish writes the folders, the summary and the properties and
 * closes the book, so no add may follow it. Cells pass through small typed writers that throw
 * WorkbookError when the library refuses one, and all of these but note record the column widths
 * that closeSheet applies.
 */
#include "tools/kqtagreport/AuditWorkbook.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <xlsxwriter.h>

#include "tools/kqtagreport/SheetText.h"

namespace kq::audit {

namespace {

// "YYYY-MM-DDTHH:MM:SSZ" as seconds since 1970, or 0 (the library's "now") for any other text.
time_t scanStartTime(const std::string& started) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    char zone = 0;
    // The length test turns away text after the zone, which sscanf would ignore, and seven
    // conversions mean that the separators before the zone matched too. Second 60 is let through
    // for a leap second.
    if (started.size() != 20 ||
        std::sscanf(started.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour, &minute, &second,
                    &zone) != 7 ||
        zone != 'Z' || year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return 0;
    // Days from the civil date (proleptic Gregorian), as timegm would give but on every platform.
    int y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March here, so that a leap day is the last day of its year. For
    // 1970-01-01, y is 1969, era 4 and yearOfEra 369. Plain division is enough because y is never
    // negative after the test above.
    int era = y / 400;
    int yearOfEra = y - era * 400;
    // March counts as month 0 and February as 11; the 153 is the length of five months from March
    // on. 1 January gives (153 * 10 + 2) / 5 + 0 = 306.
    int dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days, and 719468 days lie between 1 March of year 0 and 1970-01-01.
    // For that date, dayOfEra is 134685 + 92 - 3 + 306 = 135080, and 4 * 146097 + 135080 - 719468
    // gives 0.
    long long days = static_cast<long long>(era) * 146097 + dayOfEra - 719468;
    return static_cast<time_t>(days * 86400 + hour * 3600 + minute * 60 + second);
}

// The Files sheet's columns: each a member of the JSON lines row, headed as the CSV heads it.
struct FileColumn {
    // The member's name in the JSON row; the names in a row's "errors" list are matched against it
    // as well.
    std::string_view key;
    std::string_view header;
    // Such a column is left off the Files sheets unless the scan ran with --check.
    bool checkOnly = false;
};

// The order here is the order of the columns on the sheet, and an entry's position is also its
// index in RowCells::byColumn and sheetColumn_. An entry put in the middle shifts the constants of
// FileColumnIndex below.
constexpr std::array<FileColumn, 22> kFileColumns = {{
    {"directory", "Directory"},
    {"name", "Name"},
    {"kind", "Kind"},
    {"optimized", "Optimized"},
    {"version", "Version"},
    {"last_optimized_size", "Last Optimized Size"},
    {"current_size", "Current Size"},
    {"size", "Size"},
    {"allow_jpeg", "Allow JPEG"},
    {"crop", "Crop"},
    {"flatten", "Flatten"},
    {"allow_resizing", "Allow Resizing"},
    {"delete_piece_info", "Delete Piece Info"},
    {"dpi", "DPI"},
    {"target_width", "Target Width"},
    {"target_height", "Target Height"},
    {"jpeg_quality", "JPEG Quality"},
    {"status", "Status"},
    {"reason", "Reason"},
    {"changed_since_optimized", "Changed Since Optimized", true},
    {"copies_disagree", "Copies Disagree", true},
    {"path_base64", "Path Bytes (Base64)"},
}};
// Indices into kFileColumns of the members the other sheets use.
enum FileColumnIndex : std::size_t {
    kDirectoryColumn = 0,
    kNameColumn = 1,
    kKindColumn = 2,
    kVersionColumn = 4,
    kLastSizeColumn = 5,
    kCurrentSizeColumn = 6,
    kSizeColumn = 7,
    kStatusColumn = 17,
    kReasonColumn = 18,
    kChangedColumn = 19,
    kDisagreeColumn = 20,
};
// Stops the build when an edit of the table moves one of these six members. The other constants of
// the enum are not compared, so they have to be checked by hand after such an edit.
static_assert(kFileColumns[kKindColumn].key == "kind" && kFileColumns[kVersionColumn].key == "version" &&
              kFileColumns[kSizeColumn].key == "size" && kFileColumns[kStatusColumn].key == "status" &&
              kFileColumns[kReasonColumn].key == "reason" && kFileColumns[kDisagreeColumn].key == "copies_disagree");

// The widest a column is set by closeSheet, in characters; longer texts are still written in full.
constexpr std::size_t kMaxWidth = 80;
// A double holds every integer up to 2^53 exactly; a larger one is written as its digits.
constexpr std::int64_t kExactInteger = std::int64_t{1} << 53;
// Readers show an integer of up to 11 digits in full without a number format; a longer one gets
// the format "0", which keeps it from turning into 1.2E+11. The format costs bytes in every cell,
// so the many smaller ones go without.
constexpr std::int64_t kShownWhole = 100'000'000'000;
// The library writes a sheet's rows to a temporary file through stdio, whose buffer of a few
// kilobytes costs a system call each; with a larger one the workbook makes 60 % fewer calls.
constexpr std::size_t kRowBufferSize = std::size_t{256} << 10;

// These names also appear in the sentences that writeClosingNotes puts on the summary, and
// kFilesSheet is the stem for the numbered sheets that follow the first.
constexpr const char* kSummarySheet = "Summary";
constexpr const char* kAttentionSheet = "Needs a look";
constexpr const char* kFoldersSheet = "Folders";
constexpr const char* kFilesSheet = "Files";

// addAttention writes to these columns by literal number, 0 to 10, so a change of order here needs
// the same change there.
const std::vector<std::string> kAttentionHeaders = {
    "Directory",           "Name",         "Kind",   "Changed Since Optimized",
    "Copies Disagree",     "Unreadable",   "Reason", "Version",
    "Last Optimized Size", "Current Size", "Size"};

// Turns the library's returned code into an exception that names the step, as in "cell: " followed
// by the library's own text.
void check(lxw_error error, const char* step) {
    if (error != LXW_NO_ERROR) throw WorkbookError(std::string(step) + ": " + lxw_strerror(error));
}

// A member that is absent, or is anything but a JSON true, counts as false.
bool isTrue(const JsonField* field) { return field != nullptr && field->type == JsonField::Type::kTrue; }

// The view points into the field and must not outlive it. An absent member and one of another type
// both give an empty view.
std::string_view textOf(const JsonField* field) {
    return field != nullptr && field->type == JsonField::Type::kString ? std::string_view(field->text)
                                                                       : std::string_view();
}

// "a/b.pdf" gives "b.pdf", a path without a slash comes back whole, and one that ends in a slash
// gives an empty name.
std::string_view lastPart(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A slash at position 0 is kept, so the parent of "/a.pdf" is "/", while that of "/srv/a.pdf" is
// "/srv". A path without a slash has an empty parent.
std::string_view parentOf(std::string_view path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash == 0 ? 1 : slash);
}

}  // namespace

// A row's members by the Files column they fill (the first of a key that comes twice), and its
// list of the members the reader could not fill.
struct AuditWorkbook::RowCells {
    // Borrowed pointers into the parser's fields, good only while the parser still holds this row.
    // Null means that the row has no such member.
    std::array<const JsonField*, kFileColumns.size()> byColumn{};
    const JsonField* errors = nullptr;
};

// A row limit of 0 is raised to 1 and one above kMaxRowsPerSheet is cut to it. An exception from
// here on frees the half-built book through book_.
AuditWorkbook::AuditWorkbook(const ScanHeader& scan, const std::string& file, const std::string& scratchFolder,
                             std::size_t rowsPerSheet)
    : scan_(scan), rowsPerSheet_(std::clamp<std::size_t>(rowsPerSheet, 1, kMaxRowsPerSheet)) {
    scratch_ = scratchFolder;
    lxw_workbook_options options{};
    // In this mode the library keeps only a sheet's current row in memory and writes it out once a
    // later row begins. Cells within a row may come in any order, but a finished row cannot be
    // changed, which is why all the writers work downwards. Different sheets may take turns.
    options.constant_memory = LXW_TRUE;
    options.tmpdir = scratch_.data();
    // Lets the package, or a single sheet's XML inside it, grow beyond 4 GB.
    options.use_zip64 = LXW_TRUE;
    book_.reset(workbook_new_opt(file.c_str(), &options));
    if (book_ == nullptr) throw WorkbookError("cannot start the workbook");

    // The formats belong to the workbook and go with it, so the members are plain pointers that
    // nothing here frees.
    header_ = workbook_add_format(book_.get());
    format_set_bold(header_);
    format_set_bottom(header_, LXW_BORDER_THIN);
    title_ = workbook_add_format(book_.get());
    format_set_bold(title_);
    format_set_font_size(title_, 14);
    whole_ = workbook_add_format(book_.get());
    format_set_num_format(whole_, "0");
    // Takes a fraction, not a percentage: 0.25 shows as 25.0%.
    share_ = workbook_add_format(book_.get());
    format_set_num_format(share_, "0.0%");
    alarm_ = workbook_add_format(book_.get());
    format_set_bold(alarm_);
    format_set_font_color(alarm_, LXW_COLOR_RED);

    // Sheets keep the order they were made in, and the rows of all but the last must wait for the
    // end of the input: the small ones come first, the Files sheets after them.
    summary_ = addSheet(kSummarySheet, {});
    attention_ = addSheet(kAttentionSheet, kAttentionHeaders);
    // writeFolders fills these columns by counting along, so both must keep the same order and the
    // same condition for the --check column.
    std::vector<std::string> folderHeaders = {"Folder", "Files", "Tagged", "Tagged Share"};
    if (scan_.check) folderHeaders.emplace_back("Changed Since Optimized");
    folderHeaders.insert(folderHeaders.end(), {"Unreadable", "Bytes"});
    folders_ = addSheet(kFoldersSheet, folderHeaders);

    // fileColumns_ leads from a sheet column to its table index and sheetColumn_ back, with -1 for
    // a column left out. Without --check, indices 19 and 20 are dropped, so path_base64, index 21,
    // lands in sheet column 19. startFilesSheet and writeFileRow rely on the two agreeing.
    for (std::size_t i = 0; i < kFileColumns.size(); ++i) {
        if (!kFileColumns[i].checkOnly || scan_.check) fileColumns_.push_back(static_cast<std::uint16_t>(i));
    }
    sheetColumn_.assign(kFileColumns.size(), -1);
    for (std::size_t i = 0; i < fileColumns_.size(); ++i) sheetColumn_[fileColumns_[i]] = static_cast<int>(i);
}

AuditWorkbook::~AuditWorkbook() = default;

// Runs for a book that finish did not get to close; finish takes the pointer out of book_ before
// workbook_close, which frees the book itself.
void AuditWorkbook::FreeBook::operator()(lxw_workbook* book) const { lxw_workbook_free(book); }

// An empty list of headers, as the summary has, makes a sheet without header row, frozen pane or
// repeated row. The library owns the worksheet behind the returned pointer.
AuditWorkbook::Sheet AuditWorkbook::addSheet(const std::string& name, const std::vector<std::string>& headers) {
    Sheet sheet;
    sheet.sheet = workbook_add_worksheet(book_.get(), name.c_str());
    if (sheet.sheet == nullptr) throw WorkbookError("cannot add the sheet " + name);
    // Before anything is written to it, as stdio wants; a sheet whose buffer cannot be changed
    // keeps the small one.
    if (FILE* rows = sheet.sheet->optimize_tmpfile) {
        // stdio goes on using the buffer until the stream is closed, so it is kept in a member
        // rather than in this function. It is dropped again only when setvbuf refused it.
        rowBuffers_.push_back(std::make_unique<char[]>(kRowBufferSize));
        if (std::setvbuf(rows, rowBuffers_.back().get(), _IOFBF, kRowBufferSize) != 0) rowBuffers_.pop_back();
    }
    sheet.widths.assign(headers.size(), 0);
    for (std::size_t column = 0; column < headers.size(); ++column) {
        text(sheet, 0, static_cast<std::uint16_t>(column), headers[column], header_);
        // Room for the filter's button beside the head.
        sheet.widths[column] += 3;
    }
    // Printed across, the header on every page.
    worksheet_set_landscape(sheet.sheet);
    if (!headers.empty()) {
        worksheet_freeze_panes(sheet.sheet, 1, 0);
        check(worksheet_repeat_rows(sheet.sheet, 0, 0), "header");
        // The header took row 0. From here on, rows is both the count of lines used and the
        // zero-based index of the next one.
        sheet.rows = 1;
    }
    return sheet;
}

// The library writes a sheet's rows to its temporary file without looking at the outcome; a write
// that failed (a full disk) would leave a workbook that lacks rows and says nothing.
void AuditWorkbook::checkWritten(const Sheet& sheet) {
    // Only a sheet in constant-memory mode has this stream; without it there is nothing to test.
    FILE* rows = sheet.sheet->optimize_tmpfile;
    if (rows == nullptr) return;
    // Cleared so that the message cannot quote the error of some earlier call. ferror also finds a
    // write that failed long before this flush, when errno may no longer tell why; the message
    // then just says "failed".
    errno = 0;
    if (std::fflush(rows) != 0 || std::ferror(rows) != 0) {
        throw WorkbookError(std::string("writing the rows to a temporary file: ") +
                            (errno != 0 ? std::strerror(errno) : "failed"));
    }
}

// Call it after a sheet's last row, since the widths and the filter's range are known only then.
void AuditWorkbook::closeSheet(Sheet& sheet, bool filter) {
    checkWritten(sheet);
    for (std::size_t column = 0; column < sheet.widths.size(); ++column) {
        // One character of air is added before the limits apply: a longest text of 3 gives 4,
        // raised to 6, and one of 200 gives 201, cut to 80.
        double width = static_cast<double>(std::clamp<std::size_t>(sheet.widths[column] + 1, 6, kMaxWidth));
        auto at = static_cast<lxw_col_t>(column);
        check(worksheet_set_column(sheet.sheet, at, at, width, nullptr), "column width");
    }
    // The range is inclusive and zero-based, so a header with 100 lines below it has rows at 101
    // and a filter that ends at row 100.
    if (filter && sheet.rows > 0 && !sheet.widths.empty()) {
        check(worksheet_autofilter(sheet.sheet, 0, 0, sheet.rows - 1, static_cast<lxw_col_t>(sheet.widths.size() - 1)),
              "filter");
    }
}

// For cells that the column should be wide enough to show. Long sentences go through note alone,
// or one of them would stretch the whole column.
void AuditWorkbook::text(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::string_view value,
                         lxw_format* format) {
    note(sheet, row, column, value, format);
    widen(sheet, column, value);
}

// Text that isSheetText accepts goes to the library as it stands, without the pass through
// sheetText and cellText_; the rest takes the common road.
void AuditWorkbook::fieldText(Sheet& sheet, std::uint32_t row, std::uint16_t column, const std::string& value) {
    if (!isSheetText(value)) {
        text(sheet, row, column, value);
        return;
    }
    check(worksheet_write_string(sheet.sheet, row, column, value.c_str(), nullptr), "cell");
    widen(sheet, column, value);
}

void AuditWorkbook::widen(Sheet& sheet, std::uint16_t column, std::string_view value) {
    // The summary starts with no widths at all, so its columns are added here as cells reach them.
    if (column >= sheet.widths.size()) sheet.widths.resize(column + 1, 0);
    // A text shows no wider than its bytes.
    if (value.size() > sheet.widths[column]) sheet.widths[column] = std::max(sheet.widths[column], shownWidth(value));
}

// cellText_ is overwritten by each call, so no caller may hold on to its contents.
void AuditWorkbook::note(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::string_view value,
                         lxw_format* format) {
    sheetText(value, cellText_);
    check(worksheet_write_string(sheet.sheet, row, column, cellText_.c_str(), format), "cell");
}

// For counts and shares. The width is taken as at least 8 without measuring the digits.
void AuditWorkbook::number(Sheet& sheet, std::uint32_t row, std::uint16_t column, double value, lxw_format* format) {
    check(worksheet_write_number(sheet.sheet, row, column, value, format), "cell");
    if (column >= sheet.widths.size()) sheet.widths.resize(column + 1, 0);
    sheet.widths[column] = std::max<std::size_t>(sheet.widths[column], 8);
}

void AuditWorkbook::integer(Sheet& sheet, std::uint32_t row, std::uint16_t column, std::int64_t value) {
    // Beyond 2^53 a double could change the last digits, so the value is written as text; 2^53
    // itself still goes in as a number.
    if (value > kExactInteger || value < -kExactInteger) {
        text(sheet, row, column, std::to_string(value));
        return;
    }
    // 99,999,999,999 has 11 digits and goes without a format; 100,000,000,000 is the first to get
    // one.
    lxw_format* format = value >= kShownWhole || value <= -kShownWhole ? whole_ : nullptr;
    check(worksheet_write_number(sheet.sheet, row, column, static_cast<double>(value), format), "cell");
    std::size_t digits = 1;
    // Divides towards zero and never negates, so the smallest negative value needs no special
    // case. For -1234, rest runs through -123 and -12 to -1, giving 4 digits, and the sign makes
    // the width 5.
    for (std::int64_t rest = value; rest >= 10 || rest <= -10; rest /= 10) ++digits;
    if (column >= sheet.widths.size()) sheet.widths.resize(column + 1, 0);
    sheet.widths[column] = std::max(sheet.widths[column], digits + (value < 0));
}

void AuditWorkbook::boolean(Sheet& sheet, std::uint32_t row, std::uint16_t column, bool value) {
    check(worksheet_write_boolean(sheet.sheet, row, column, value ? 1 : 0, nullptr), "cell");
    if (column >= sheet.widths.size()) sheet.widths.resize(column + 1, 0);
    // Five characters are enough for FALSE.
    sheet.widths[column] = std::max<std::size_t>(sheet.widths[column], 5);
}

void AuditWorkbook::add(const PartRow& row) {
    // rows includes the header, so a sheet is full once rows is one above the limit. With a limit
    // of 2, the header and two lines make 3, and the next row opens a new sheet.
    if (files_.empty() || files_.back().rows > rowsPerSheet_) {
        if (!files_.empty()) closeSheet(files_.back());
        startFilesSheet();
    }
    Sheet& sheet = files_.back();
    std::uint32_t at = sheet.rows++;
    // The cells point into row.fields, so everything that uses them happens within this call.
    // markErrors has to follow writeFileRow at once, while the line is still the sheet's current
    // row.
    RowCells cells = cellsOf(row.fields);
    writeFileRow(sheet, at, cells, row.path);
    markErrors(sheet, at, cells);
    addAttention(cells, row.path);
}

void AuditWorkbook::startFilesSheet() {
    std::vector<std::string> headers;
    for (std::uint16_t index : fileColumns_) headers.emplace_back(kFileColumns[index].header);
    // The number is taken before the new sheet joins files_: the first is plain "Files", and with
    // one present the next is "Files 2".
    files_.push_back(addSheet(
        files_.empty() ? std::string(kFilesSheet) : std::string(kFilesSheet) + " " + std::to_string(files_.size() + 1),
        headers));
}

// The members by column, one pass over the row.
AuditWorkbook::RowCells AuditWorkbook::cellsOf(const FlatJsonParser& fields) {
    RowCells cells;
    for (std::size_t i = 0; i < fields.count(); ++i) {
        const JsonField& field = fields[i];
        // Not a column of its own: it lists the members that markErrors looks at.
        if (field.key == "errors") {
            cells.errors = &field;
            continue;
        }
        // A key that is in no column of the table is passed over without a word.
        for (std::size_t column = 0; column < kFileColumns.size(); ++column) {
            if (kFileColumns[column].key == field.key) {
                if (cells.byColumn[column] == nullptr) cells.byColumn[column] = &field;
                break;
            }
        }
    }
    return cells;
}

void AuditWorkbook::writeFileRow(Sheet& sheet, std::uint32_t at, const RowCells& row, const std::string& path) {
    const auto& cells = row.byColumn;
    for (std::size_t index = 0; index < cells.size(); ++index) {
        int column = sheetColumn_[index];
        const JsonField* field = cells[index];
        if (column < 0) continue;
        auto to = static_cast<std::uint16_t>(column);
        // A path part is derived only when both directory and name are absent. If a row gives one
        // of them, the other stays blank, so given and derived parts are never mixed.
        if (field == nullptr) {
            // Rows of older scans name only the path.
            if (index == kDirectoryColumn && cells[kNameColumn] == nullptr) text(sheet, at, to, parentOf(path));
            if (index == kNameColumn && cells[kDirectoryColumn] == nullptr) text(sheet, at, to, lastPart(path));
            continue;
        }
        switch (field->type) {
            case JsonField::Type::kString: fieldText(sheet, at, to, field->text); break;
            case JsonField::Type::kInteger: integer(sheet, at, to, field->integer); break;
            // Written as text, so that no conversion to a double alters it.
            case JsonField::Type::kOtherNumber: text(sheet, at, to, field->text); break;
            case JsonField::Type::kTrue: boolean(sheet, at, to, true); break;
            case JsonField::Type::kFalse: boolean(sheet, at, to, false); break;
            // The cell stays blank, and as the member is present, markErrors does not mark it
            // either.
            case JsonField::Type::kNull: break;
            case JsonField::Type::kArray: {
                std::string joined;
                for (const std::string& item : field->strings) joined += (joined.empty() ? "" : ", ") + item;
                text(sheet, at, to, joined);
                break;
            }
        }
    }
}

// A column the reader could not fill says so, as in the CSV.
void AuditWorkbook::markErrors(Sheet& sheet, std::uint32_t at, const RowCells& row) {
    if (row.errors == nullptr) return;
    for (const std::string& key : row.errors->strings) {
        for (std::size_t index = 0; index < kFileColumns.size(); ++index) {
            // A value that the row does give wins over its entry in the errors list, and a column
            // left off the sheet is skipped.
            if (kFileColumns[index].key == key && sheetColumn_[index] >= 0 && row.byColumn[index] == nullptr) {
                text(sheet, at, static_cast<std::uint16_t>(sheetColumn_[index]), "<error>");
            }
        }
    }
}

// The row again on "Needs a look", when the file changed since optimized, its copies disagree or
// it is unreadable.
void AuditWorkbook::addAttention(const RowCells& row, const std::string& path) {
    const auto& cells = row.byColumn;
    bool changed = isTrue(cells[kChangedColumn]);
    bool disagree = isTrue(cells[kDisagreeColumn]);
    // A row without a status counts as readable.
    bool unreadable = textOf(cells[kStatusColumn]) == "unreadable";
    if (!changed && !disagree && !unreadable) return;
    // There is only one sheet of this kind, so the bound is the fixed maximum and not
    // rowsPerSheet_. The comparison allows for the header, as in add.
    if (attention_.rows > kMaxRowsPerSheet) {
        // The Files sheets have them all; the summary says so.
        ++attentionLeftOut_;
        return;
    }
    std::uint32_t line = attention_.rows++;
    const JsonField* directory = cells[kDirectoryColumn];
    const JsonField* name = cells[kNameColumn];
    // Leaves the cell blank when the member is absent or is not a string.
    auto textCell = [&](std::uint16_t column, const JsonField* field) {
        if (field != nullptr && field->type == JsonField::Type::kString)
            fieldText(attention_, line, column, field->text);
    };
    if (directory != nullptr || name != nullptr) {
        textCell(0, directory);
        textCell(1, name);
    } else {
        text(attention_, line, 0, parentOf(path));
        text(attention_, line, 1, lastPart(path));
    }
    textCell(2, cells[kKindColumn]);
    // Only a true flag is written; a blank means that this was not the reason for the line.
    if (changed) boolean(attention_, line, 3, true);
    if (disagree) boolean(attention_, line, 4, true);
    if (unreadable) boolean(attention_, line, 5, true);
    textCell(6, cells[kReasonColumn]);
    textCell(7, cells[kVersionColumn]);
    // The numbers are the places of the three sizes in kAttentionHeaders. A size that is not an
    // integer leaves its cell blank.
    for (auto [index, column] : {std::pair{kLastSizeColumn, 8}, {kCurrentSizeColumn, 9}, {kSizeColumn, 10}}) {
        const JsonField* size = cells[index];
        if (size != nullptr && size->type == JsonField::Type::kInteger) {
            integer(attention_, line, static_cast<std::uint16_t>(column), size->integer);
        }
    }
}

// Each part takes the row to start at and returns the first free row after it. It has to run after
// the last add, because the closing notes use the final number of Files sheets and of lines left
// out.
void AuditWorkbook::writeSummary(const EndTotals& end, const ScanTotals& totals, const WorkbookOptions& options) {
    // The parts, a blank row between each two.
    std::uint32_t at = writeTitle(0, options);
    at = writeScope(at + 1, options);
    at = writeTotals(at + 1, end, totals);
    at = writeKinds(at + 1, totals);
    at = writeVersions(at + 1, totals);
    writeClosingNotes(at + 1, options);
    closeSheet(summary_, false);
    // One page wide and as many pages long as it takes.
    worksheet_fit_to_pages(summary_.sheet, 1, 0);
    worksheet_activate(summary_.sheet);
}

void AuditWorkbook::count(std::uint32_t at, std::string_view name, std::uint64_t value) {
    text(summary_, at, 0, name);
    number(summary_, at, 1, static_cast<double>(value), whole_);
}

std::uint32_t AuditWorkbook::writeTitle(std::uint32_t at, const WorkbookOptions& options) {
    Sheet& sheet = summary_;
    bool incomplete = !options.incomplete.empty();
    note(sheet, at++, 0, incomplete ? "Trimora tag audit (incomplete)" : "Trimora tag audit", title_);
    if (!incomplete) return at;
    std::string banner = "Incomplete scan: ";
    // A single stopped scan is explained in the banner itself. Otherwise the banner counts: two
    // entries with a partCount of 5 give "2 of the 5 parts", and the entries follow one to a line
    // below.
    banner += options.partCount == 1 && options.incomplete.size() == 1
                  ? options.incomplete.front() + "."
                  : std::to_string(options.incomplete.size()) + " of the " + std::to_string(options.partCount) +
                        " parts were stopped before their walk finished.";
    note(sheet, at++, 0, banner + " The files it had not reached are missing from every sheet.", alarm_);
    if (options.partCount > 1 || options.incomplete.size() > 1) {
        for (const std::string& line : options.incomplete) note(sheet, at++, 0, line, alarm_);
    }
    worksheet_set_tab_color(sheet.sheet, LXW_COLOR_RED);
    return at;
}

std::uint32_t AuditWorkbook::writeScope(std::uint32_t at, const WorkbookOptions& options) {
    Sheet& sheet = summary_;
    // Holds at by reference and moves it on, so each call takes the next row.
    auto entry = [&](std::string_view label, std::string_view value) {
        text(sheet, at, 0, label);
        text(sheet, at++, 1, value);
    };
    text(sheet, at++, 0, "Scope", header_);
    for (std::size_t i = 0; i < scan_.paths.size(); ++i) {
        // Only the first path has the label beside it; the others follow below it in column 1.
        if (i == 0) text(sheet, at, 0, "Scanned");
        text(sheet, at++, 1, scan_.paths[i]);
    }
    if (scan_.filesFrom) entry("Files listed in", scan_.filesFromName);
    entry("Started", scan_.started);
    entry("Program", "kqtagscan " + scan_.version);
    std::string flags;
    for (auto [on, name] : {std::pair{scan_.check, "--check"},
                            {scan_.follow, "--follow"},
                            {scan_.png, "--png"},
                            {scan_.fast, "--fast"}}) {
        // With check and png set, this gives "--check --png".
        if (on) flags += (flags.empty() ? "" : " ") + std::string(name);
    }
    entry("Options", flags.empty() ? "none" : flags);
    entry("Parts",
          options.partCount > 1 ? std::to_string(options.partCount) + " shards, joined" : std::string("one scan"));
    return at;
}

std::uint32_t AuditWorkbook::writeTotals(std::uint32_t at, const EndTotals& end, const ScanTotals& totals) {
    Sheet& sheet = summary_;
    text(sheet, at++, 0, "Totals", header_);
    count(at++, "Files seen", end.filesSeen);
    count(at++, "Files read", end.filesRead);
    // Every line of the Files sheets, unreadable folders included, as --summary counts them.
    count(at++, "Rows", totals.rows + totals.unreadableFolders);
    count(at++, "Tagged", totals.tagged);
    // Unreadable files are in rows but are not called untagged: 10 rows with 4 tagged and 1
    // unreadable leave 5.
    count(at++, "Untagged", totals.rows - totals.tagged - totals.unreadable);
    text(sheet, at, 0, "Of the files tagged");
    // Without rows the share stays blank instead of dividing by zero; the line below steps on in
    // either case. Unreadable files count in the divisor.
    if (totals.rows > 0) {
        number(sheet, at, 1, static_cast<double>(totals.tagged) / static_cast<double>(totals.rows), share_);
    }
    ++at;
    count(at++, "Unreadable files", end.unreadableFiles);
    count(at++, "Unreadable directories", end.unreadableDirectories);
    if (scan_.check) {
        count(at++, "Changed since optimization", totals.changed);
        count(at++, "Copies disagree", totals.copiesDisagree);
    }
    // Rows of earlier versions give the size of tagged files only; the label says which files count.
    count(at++,
          totals.sizedRows == totals.rows ? std::string("Bytes in the files scanned")
                                          : "Bytes in " + std::to_string(totals.sizedRows) + " of " +
                                                std::to_string(totals.rows) + " files (the rest give no size)",
          totals.bytes);
    return at;
}

std::uint32_t AuditWorkbook::writeKinds(std::uint32_t at, const ScanTotals& totals) {
    Sheet& sheet = summary_;
    text(sheet, at++, 0, "Files by kind", header_);
    std::vector<std::string> kindHeads = {"Kind", "Files", "Tagged", "Untagged"};
    // This condition is repeated for the cells below. With the extra column the share moves from
    // column 4 to 5, so heads and cells must change together.
    if (totals.statusSeen) kindHeads.emplace_back("Unreadable");
    kindHeads.emplace_back("Tagged Share");
    for (std::size_t i = 0; i < kindHeads.size(); ++i)
        text(sheet, at, static_cast<std::uint16_t>(i), kindHeads[i], header_);
    ++at;
    for (const auto& [kind, counts] : totals.kinds) {
        std::uint16_t column = 0;
        text(sheet, at, column++, kind);
        number(sheet, at, column++, static_cast<double>(counts.files), whole_);
        number(sheet, at, column++, static_cast<double>(counts.tagged), whole_);
        number(sheet, at, column++, static_cast<double>(counts.files - counts.tagged - counts.unreadable), whole_);
        if (totals.statusSeen) number(sheet, at, column++, static_cast<double>(counts.unreadable), whole_);
        if (counts.files > 0) {
            number(sheet, at, column, static_cast<double>(counts.tagged) / static_cast<double>(counts.files), share_);
        }
        ++at;
    }
    return at;
}

std::uint32_t AuditWorkbook::writeVersions(std::uint32_t at, const ScanTotals& totals) {
    Sheet& sheet = summary_;
    text(sheet, at++, 0, "Tagged files by version", header_);
    text(sheet, at, 0, "Version", header_);
    text(sheet, at++, 1, "Files", header_);
    for (const auto& [version, files] : totals.versions) {
        text(sheet, at, 0, version);
        number(sheet, at++, 1, static_cast<double>(files), whole_);
    }
    // Files whose version is not listed above are gathered in one last line, left out when there
    // are none.
    if (totals.otherVersions > 0) count(at++, "(other versions)", totals.otherVersions);
    return at;
}

void AuditWorkbook::writeClosingNotes(std::uint32_t at, const WorkbookOptions& options) {
    Sheet& sheet = summary_;
    if (attentionLeftOut_ > 0) {
        note(sheet, at++, 0,
             std::to_string(attentionLeftOut_) + " more files need a look than the sheet " + kAttentionSheet +
                 " holds; filter the Files sheets for them.");
    }
    note(sheet, at, 0,
         "Every row is on the sheet " + std::string(kFilesSheet) +
             (files_.size() > 1 ? " and those after it" : std::string()) + "; folders to depth " +
             std::to_string(options.depth) + " on " + kFoldersSheet + ".");
}

void AuditWorkbook::writeFolders(const ScanTotals& totals) {
    Sheet& sheet = folders_;
    for (const auto& [folder, counts] : totals.folders) {
        // Ends the list once the header and kMaxRowsPerSheet folders are on the sheet.
        if (sheet.rows > kMaxRowsPerSheet) break;
        std::uint32_t at = sheet.rows++;
        std::uint16_t column = 0;
        text(sheet, at, column++, folder);
        number(sheet, at, column++, static_cast<double>(counts.files), whole_);
        number(sheet, at, column++, static_cast<double>(counts.tagged), whole_);
        if (counts.files > 0) {
            number(sheet, at, column, static_cast<double>(counts.tagged) / static_cast<double>(counts.files), share_);
        }
        // Steps past the share even when it was left blank, so that the later counts stay under
        // their heads.
        ++column;
        if (scan_.check) number(sheet, at, column++, static_cast<double>(counts.changed), whole_);
        number(sheet, at, column++, static_cast<double>(counts.unreadable), whole_);
        number(sheet, at, column++, static_cast<double>(counts.bytes), whole_);
    }
    closeSheet(sheet);
}

void AuditWorkbook::finish(const EndTotals& end, const ScanTotals& totals, const WorkbookOptions& options) {
    // A scan without rows still gets a Files sheet with its header, since the closing note names
    // that sheet.
    if (files_.empty()) startFilesSheet();
    closeSheet(files_.back());
    closeSheet(attention_);
    writeFolders(totals);
    writeSummary(end, totals, options);

    std::string title = "Tag audit of ";
    for (std::size_t i = 0; i < scan_.paths.size(); ++i) title += (i ? ", " : "") + scan_.paths[i];
    if (!options.incomplete.empty()) title += " (incomplete)";
    // Kept in a variable because the properties hold only a pointer to it until
    // workbook_set_properties has run.
    std::string titleText = sheetText(title);
    lxw_doc_properties properties{};
    properties.title = titleText.data();
    // The scan's start, not the clock: the same parts make the same workbook, byte for byte.
    properties.created = scanStartTime(scan_.started);
    char generator[] = "kqtagreport";
    properties.author = generator;
    check(workbook_set_properties(book_.get(), &properties), "properties");

    // A last flush and test of every sheet before workbook_close reads the temporary files back
    // into the package.
    for (const Sheet* sheet : {&summary_, &attention_, &folders_}) checkWritten(*sheet);
    for (const Sheet& sheet : files_) checkWritten(sheet);
    // workbook_close frees the book whether it succeeds or fails, so book_ must give it up first
    // or it would be freed twice. The sheet pointers are dead afterwards.
    lxw_workbook* book = book_.release();
    errno = 0;
    lxw_error closed = workbook_close(book);
    if (closed != LXW_NO_ERROR) {
        std::string why = lxw_strerror(closed);
        // The system's reason, such as a full disk, is added only if a call set errno since it was
        // cleared.
        if (errno != 0) why += std::string(" (") + std::strerror(errno) + ")";
        throw WorkbookError(why);
    }
}

}  // namespace kq::audit

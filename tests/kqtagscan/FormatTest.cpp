/*
 * Checks the text the scanner prints for a file, a folder and the header in its three formats. The
 * first tests call the formatting functions with made values and compare exact text or parse it
 * back; the last ones run the scanner over files with awkward names and rebuild each path from the
 * output. parseCsv and jsonBytes are the readers on the test's side, strict enough that a
 * malformed record fails instead of being guessed at. In the kq format the row is the reader's own
 * text, passed through unchanged.
 */
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/ReportColumns.h"
#include "support/ScanTree.h"
#include "tools/kqtagscan/RowFormatter.h"

namespace kq::scan {
namespace {

using Record = std::vector<std::string>;

// A strict RFC 4180 reader: CRLF record ends, quoted fields with doubled quotes. Fails the test on
// anything else, such as a bare quote in an unquoted field or a lone LF outside quotes.
std::vector<Record> parseCsv(const std::string& text) {
    // Each turn of the loop reads one field and the separator after it. For example, a,"b""c" and
    // CRLF give one record with the fields a and b"c.
    std::vector<Record> records;
    Record record;
    std::string field;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '"') {
            ++i;
            // Commas, CR and LF are plain content in here; a quote is the one character that needs
            // a closer look.
            for (;;) {
                if (i >= text.size()) {
                    ADD_FAILURE() << "unterminated quoted field";
                    return records;
                }
                if (text[i] == '"') {
                    // Two quotes stand for one and the field goes on; a single quote ends it. The
                    // bounds check covers a closing quote that is the text's last character.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            while (i < text.size() && text[i] != ',' && text[i] != '\r') {
                // Reports the fault but keeps the character and reads on, so one run can show
                // several faults.
                if (text[i] == '"' || text[i] == '\n') ADD_FAILURE() << "bare quote or LF at " << i;
                field += text[i++];
            }
        }
        if (i < text.size() && text[i] == ',') {
            record.push_back(std::move(field));
            // A moved-from string has no promised content, so it is cleared before the next field
            // is added to it.
            field.clear();
            ++i;
        } else if (text.compare(i, 2, "\r\n") == 0) {
            record.push_back(std::move(field));
            field.clear();
            records.push_back(std::move(record));
            record.clear();
            i += 2;
        } else {
            // Has to return: a CR without its LF is never stepped over by the loop, which would
            // otherwise stay at the same place for ever.
            ADD_FAILURE() << "field not followed by a comma or CRLF at " << i;
            return records;
        }
    }
    // Fields left over here mean that the text ended before a CRLF closed the record. Empty text
    // passes and gives no records.
    EXPECT_TRUE(record.empty() && field.empty()) << "last record has no CRLF";
    return records;
}

// Collects six bits per character and gives out a byte whenever eight are there. "Zg==" is 25 and
// 32, so bits is 1632 with 12 bits held; shifted right by 4 that is 102, "f". The four bits left
// are dropped. The text may hold nothing but the alphabet and "=", since other characters are not
// reported.
std::string decodeBase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        bits = bits << 6 | static_cast<unsigned>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            // The mask drops bits of earlier bytes, which stay in `bits` above the current one.
            bytes += static_cast<char>(bits >> count & 0xff);
        }
    }
    return bytes;
}

// The exact path a JSON line stands for.
std::string jsonBytes(const nlohmann::json& object, const std::string& key) {
    // The _base64 key comes first because the plain one has replacement characters where the
    // path's bytes are not valid UTF-8. One of the two keys must be present.
    if (object.contains(key + "_base64")) return decodeBase64(object[key + "_base64"].get<std::string>());
    return object[key].get<std::string>();
}

// Spaces and angle brackets need no quotes. The last case, a lone quote, becomes four: one to
// open, two for the quote itself and one to close.
TEST(CsvFieldTest, QuotesOnlyWhatNeedsIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain name.pdf", "plain name.pdf"},
        {"<error>", "<error>"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"carriage\rreturn", "\"carriage\rreturn\""},
        {"\"", "\"\"\"\""},
    };
    for (const auto& [text, field] : cases) EXPECT_EQ(csvField(text), field) << text;
}

// One byte over a whole group of three gives two "=", two bytes give one, and none over gives no
// padding. The last case has bytes above 0x7F, which must not be taken as negative numbers.
TEST(Base64Test, PadsToWholeGroups) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe\xfd", "//79"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(base64(bytes), text) << text;
}

// The values as the reader gives them: directory and name already in quotes, a name that is not
// valid UTF-8, a failed column, an empty one (flatten), and several columns not in the map at all.
const std::map<int, std::string> kFullRow = {
    {report::kDirectory, "\"docs\""},
    {report::kName, "\"re\xffport.docx\""},
    {report::kOptimized, "Y"},
    {report::kVersion, "7.0.5  desktop"},
    {report::kLastOptimizedSize, "48213"},
    {report::kCurrentSize, report::kErrorValue},
    {report::kAllowJpeg, "on"},
    {report::kCrop, "off"},
    {report::kFlatten, ""},
    {report::kDpi, "150"},
    {report::kJpegQuality, "-1"},
};

TEST(JsonRowTest, TypesValuesAndListsFailedColumns) {
    std::string line =
        formatRow(OutputFormat::kJsonl, "docs/re\xffport.docx", kinds::ExtensionKind::kWord, kFullRow, "\nrow");
    ASSERT_EQ(line.back(), '\n');
    auto object = nlohmann::json::parse(line);  // throws on invalid UTF-8
    EXPECT_EQ(jsonBytes(object, "path"), "docs/re\xffport.docx");
    EXPECT_EQ(jsonBytes(object, "name"), "re\xffport.docx");
    // The three bytes are U+FFFD, the replacement character, in place of the single byte 0xFF.
    EXPECT_EQ(object["name"], "re\xef\xbf\xbdport.docx");
    EXPECT_EQ(object["directory"], "docs");
    EXPECT_FALSE(object.contains("directory_base64"));
    EXPECT_EQ(object["kind"], "word");
    EXPECT_EQ(object["optimized"], true);
    EXPECT_EQ(object["version"], "7.0.5  desktop");
    EXPECT_EQ(object["last_optimized_size"], 48213);
    // Needed beside the comparison above, because the JSON library also finds 48213.0 equal to
    // 48213.
    EXPECT_TRUE(object["last_optimized_size"].is_number_integer());
    EXPECT_EQ(object["allow_jpeg"], true);
    EXPECT_EQ(object["crop"], false);
    EXPECT_EQ(object["dpi"], 150);
    EXPECT_EQ(object["jpeg_quality"], -1);
    // A failed column is listed here by its key and has no value of its own, so a reader cannot
    // take the error text for a size.
    EXPECT_EQ(object["errors"], nlohmann::json::array({"current_size"}));
    // An empty value, as for flatten, and a column missing from the map both leave the key out.
    for (const char* absent : {"current_size", "flatten", "allow_resizing", "delete_piece_info", "target_width"}) {
        EXPECT_FALSE(object.contains(absent)) << absent;
    }
}

TEST(JsonRowTest, UntaggedFileIsNotOptimizedAndHasNoErrors) {
    std::map<int, std::string> values = {{report::kDirectory, "\"\""}, {report::kName, "\"a.pdf\""}};
    auto object =
        nlohmann::json::parse(formatRow(OutputFormat::kJsonl, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx"));
    // Comparing parsed objects ignores the order of keys but fails on any extra one. No state is
    // passed, and the status is then "untagged".
    EXPECT_EQ(object, nlohmann::json::parse(R"({"path":"a.pdf","kind":"pdf","directory":"","name":"a.pdf",)"
                                            R"("optimized":false,"status":"untagged"})"));
}

// Tagged, untagged and "could not be checked" are three answers, and the third says why.
TEST(RowStateTest, CsvAndJsonSayWhetherTheFileWasCheckedAndWhyNot) {
    std::map<int, std::string> values = {{report::kDirectory, "\"\""}, {report::kName, "\"a.pdf\""}};
    struct Case {
        RowState state;
        std::string status;
        std::string reason;
    } cases[] = {
        {{report::TagStatus::kTagged, ReadFailure::kNone, {}}, "tagged", ""},
        {{report::TagStatus::kUntagged, ReadFailure::kNone, {}}, "untagged", ""},
        {{report::TagStatus::kUnreadable, ReadFailure::kDamaged, {}}, "unreadable", "damaged"},
        {{report::TagStatus::kUnreadable, ReadFailure::kEncrypted, {}},
         "unreadable",
         "encrypted or password-protected"},
        {{report::TagStatus::kUnreadable, ReadFailure::kNotOfItsKind, {}}, "unreadable", "not a file of its kind"},
        {{report::TagStatus::kUnreadable, ReadFailure::kPermissionDenied, {}}, "unreadable", "permission denied"},
        {{report::TagStatus::kUnreadable, ReadFailure::kVanished, {}}, "unreadable", "vanished"},
        {{report::TagStatus::kUnreadable, ReadFailure::kTooLarge, {}}, "unreadable", "too large for the limits"},
        {{report::TagStatus::kUnreadable, ReadFailure::kUnsupported, {}}, "unreadable", "unsupported"},
        {{report::TagStatus::kUnreadable, ReadFailure::kNone, {}}, "unreadable", "damaged"},  // never without a reason
    };
    for (Case& c : cases) {
        // Set here for every case, because the table leaves the size empty.
        c.state.size = 4096;
        auto object = nlohmann::json::parse(
            formatRow(OutputFormat::kJsonl, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", c.state));
        EXPECT_EQ(object["status"], c.status);
        EXPECT_EQ(object["size"], 4096);
        // JSON leaves the reason key out when there is none; the CSV row below keeps its column
        // and leaves it empty.
        EXPECT_EQ(object.contains("reason"), !c.reason.empty()) << c.status;
        if (!c.reason.empty()) {
            EXPECT_EQ(object["reason"], c.reason);
        }
        auto records =
            parseCsv(formatRow(OutputFormat::kCsv, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", c.state));
        ASSERT_EQ(records.size(), 1u);
        // The reader's 15 columns, then Status at index 15 and Reason at 16.
        ASSERT_EQ(records[0].size(), 17u);
        EXPECT_EQ(records[0][5], "4096");  // Current Size, which the reader left empty
        EXPECT_EQ(records[0][15], c.status);
        EXPECT_EQ(records[0][16], c.reason);
        // The kq row does not change with the state, so neither the status nor the size shows in
        // it.
        EXPECT_EQ(formatRow(OutputFormat::kKq, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", c.state), "\nx");
    }
}

TEST(CsvRowTest, UnquotesNamesAndKeepsEveryColumn) {
    std::string line =
        formatRow(OutputFormat::kCsv, "docs/re\xffport.docx", kinds::ExtensionKind::kWord, kFullRow, "\nrow");
    auto records = parseCsv(line);
    ASSERT_EQ(records.size(), 1u);
    // The status is "untagged" although Optimized is Y: it comes from the state, which this call
    // leaves at its default, and not from the columns. The byte 0xFF stays as it is, since CSV has
    // no second, encoded field for it.
    EXPECT_EQ(records[0], (Record{"docs", "re\xffport.docx", "Y", "7.0.5  desktop", "48213", "<error>", "on", "off", "",
                                  "", "", "150", "", "", "-1", "untagged", ""}));
}

// The size goes after the columns and before the status, and never replaces the reader's own
// Current Size; a size that could not be looked at is left out.
TEST(RowSizeTest, JsonKeyBeforeTheStatusAndCsvCurrentSizeWhereEmpty) {
    std::map<int, std::string> values = {{report::kDirectory, "\"\""}, {report::kName, "\"a.pdf\""}};
    RowState state{report::TagStatus::kUntagged, ReadFailure::kNone, 731};
    // Compared as text and not parsed, because the order of the keys is part of what is tested.
    EXPECT_EQ(formatRow(OutputFormat::kJsonl, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", state),
              R"({"path":"a.pdf","kind":"pdf","directory":"","name":"a.pdf","optimized":false,"size":731,)"
              R"("status":"untagged"})"
              "\n");
    EXPECT_EQ(formatRow(OutputFormat::kCsv, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", state),
              ",a.pdf,,,,731,,,,,,,,,,untagged,\r\n");
    EXPECT_EQ(formatRow(OutputFormat::kKq, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", state), "\nx");

    // The reader did look at Current Size and failed, so its error stays although the state knows
    // the size.
    values[report::kCurrentSize] = "<error>";
    auto records = parseCsv(formatRow(OutputFormat::kCsv, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", state));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0][5], "<error>");
    state.size.reset();
    values.erase(report::kCurrentSize);
    std::string unknown = formatRow(OutputFormat::kJsonl, "a.pdf", kinds::ExtensionKind::kPdf, values, "\nx", state);
    // The quotes in the searched text keep it from matching longer keys such as
    // "last_optimized_size".
    EXPECT_EQ(unknown.find("\"size\""), std::string::npos) << unknown;
}

// A folder that could not be read: its path, "unreadable" and why, where a file's row would be.
TEST(FolderRecordTest, CsvAndJsonLinesNameTheFolderAndKqHasNone) {
    // `csv` is the record without its line end, because the loop adds a different ending with and
    // without the two extra columns.
    struct Case {
        std::string path;
        ReadFailure failure;
        std::string jsonl;
        std::string csv;
    } cases[] = {
        {"top/private", ReadFailure::kPermissionDenied,
         R"({"path":"top/private","kind":"directory","directory":"top","name":"private","status":"unreadable",)"
         R"("reason":"permission denied"})",
         "top,private/,,,,,,,,,,,,,,unreadable,permission denied"},
        {"closed/", ReadFailure::kVanished,
         R"({"path":"closed/","kind":"directory","directory":"","name":"closed","status":"unreadable",)"
         R"("reason":"vanished"})",
         ",closed/,,,,,,,,,,,,,,unreadable,vanished"},
        {"a,b/x\"y", ReadFailure::kNone,
         R"({"path":"a,b/x\"y","kind":"directory","directory":"a,b","name":"x\"y","status":"unreadable",)"
         R"("reason":"damaged"})",
         "\"a,b\",\"x\"\"y/\",,,,,,,,,,,,,,unreadable,damaged"},
        {"top/bad\xff", ReadFailure::kDamaged,
         R"({"path":"top/bad\ufffd","kind":"directory","directory":"top","name":"bad\ufffd","status":"unreadable",)"
         R"("reason":"damaged","path_base64":"dG9wL2JhZP8=","name_base64":"YmFk/w=="})",
         "top,bad\xff/,,,,,,,,,,,,,,unreadable,damaged"},
    };
    for (const Case& c : cases) {
        // In CSV the name ends in one slash whether or not the path had it: "top/private" gives
        // "private/" and "closed/" stays "closed/". JSON keeps the path as given and the name
        // without a slash, and marks the folder by its kind.
        SCOPED_TRACE(c.path);
        EXPECT_EQ(nlohmann::json::parse(folderRecord(OutputFormat::kJsonl, c.path, c.failure, false)),
                  nlohmann::json::parse(c.jsonl));
        EXPECT_EQ(folderRecord(OutputFormat::kCsv, c.path, c.failure, false), c.csv + "\r\n");
        // The last argument adds two empty fields after the reason, which makes 19 fields of the
        // usual 17, so that a folder's record is as wide as the rows around it.
        EXPECT_EQ(folderRecord(OutputFormat::kCsv, c.path, c.failure, true), c.csv + ",,\r\n");
        auto records = parseCsv(folderRecord(OutputFormat::kCsv, c.path, c.failure, true));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].size(), 19u);
        EXPECT_EQ(folderRecord(OutputFormat::kKq, c.path, c.failure, true), "");
    }
    // The keys in their order, as a reader of the text sees them.
    EXPECT_EQ(folderRecord(OutputFormat::kJsonl, "top/private", ReadFailure::kPermissionDenied, true),
              std::string(cases[0].jsonl) + "\n");
}

// An empty reader's row means that the file gets no row, and this decides for CSV and JSON too,
// not just for the kq format.
TEST(FormatRowTest, NoRowInAnyFormatWhenTheReaderHasNone) {
    for (OutputFormat format : {OutputFormat::kKq, OutputFormat::kCsv, OutputFormat::kJsonl}) {
        EXPECT_EQ(formatRow(format, "x.pdf", kinds::ExtensionKind::kPdf, {}, ""), "");
    }
}

// The reader's header has no line end, which is why kq rows begin with a line break and do not end
// with one. CSV closes the header with CRLF, and JSON lines have none.
TEST(HeaderTest, EachFormatsHeader) {
    EXPECT_EQ(headerText(OutputFormat::kKq), report::headerText());
    EXPECT_EQ(headerText(OutputFormat::kCsv), report::headerText() + ",Status,Reason\r\n");
    EXPECT_EQ(headerText(OutputFormat::kJsonl), "");
}

// Names chosen to break naive CSV and JSON writers.
const std::vector<std::string> kHostileNames = {
    "a,b.pdf",      "say \"hi\".doc",       "two\nlines.xlsx",    "cr\rhere.pptx",
    "\"\",\".jpg",  " spaced .pdf",         "back\\slash\t.docx", "bad\xff\xfe.pdf",
    "half\xc3.jpg", "\xe2\x82\xac uro.xls", "nul\x01\x1f.pdf",
};

class HostileNamesTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        // The folder's name has a quote, a comma and a line break as well, so the directory field
        // is put to the test along with the name.
        for (const std::string& name : kHostileNames) {
            tree_.write("d\"ir,\n/" + name, "garbage");
            paths_.push_back("d\"ir,\n/" + name);
        }
        // All files lie in one folder, so sorting the full paths gives the order in which the walk
        // reaches them.
        std::sort(paths_.begin(), paths_.end());
    }
    std::string jobs() const { return std::to_string(GetParam()); }

    test::ScanTree tree_;
    std::vector<std::string> paths_;
};

TEST_P(HostileNamesTest, CsvRecordsParseBackToThePaths) {
    auto result = test::runScanner({"--format", "csv", "-j", jobs(), "d\"ir,\n"}, tree_.root());
    EXPECT_EQ(result.exitCode, 1);  // the files are garbage: none could be checked
    auto records = parseCsv(result.out);
    // One more than the files, for the header. A line break in a name that was not quoted would
    // split a record and change this count.
    ASSERT_EQ(records.size(), paths_.size() + 1);
    EXPECT_EQ(records[0].size(), 17u);
    for (std::size_t i = 0; i < paths_.size(); ++i) {
        const Record& record = records[i + 1];
        ASSERT_EQ(record.size(), 17u) << paths_[i];
        EXPECT_EQ(record[0] + "/" + record[1], paths_[i]);
    }
}

TEST_P(HostileNamesTest, JsonLinesAreValidAndRecoverThePaths) {
    auto result = test::runScanner({"--format", "jsonl", "-j", jobs(), "d\"ir,\n"}, tree_.root());
    EXPECT_EQ(result.exitCode, 1);  // the files are garbage: none could be checked
    // Asserted first, because back() on an empty string is undefined.
    ASSERT_FALSE(result.out.empty());
    EXPECT_EQ(result.out.back(), '\n');
    std::vector<std::string> recovered;
    std::size_t start = 0;
    // Splitting at each LF works because JSON writes a line break within a name as an escape. Text
    // after the last LF would be passed over, which the check of the last character above rules
    // out.
    for (std::size_t end; (end = result.out.find('\n', start)) != std::string::npos; start = end + 1) {
        nlohmann::json object;
        ASSERT_NO_THROW(object = nlohmann::json::parse(result.out.substr(start, end - start)));
        recovered.push_back(jsonBytes(object, "path"));
        EXPECT_EQ(jsonBytes(object, "directory") + "/" + jsonBytes(object, "name"), recovered.back());
    }
    // Comparing the whole lists checks the order and the number of rows as well as each path.
    EXPECT_EQ(recovered, paths_);
}

INSTANTIATE_TEST_SUITE_P(Jobs, HostileNamesTest, ::testing::Values(1, 8),
                         [](const auto& info) { return "j" + std::to_string(info.param); });

}  // namespace
}  // namespace kq::scan

/*
 * Forms the output records of a scan in three formats: the report's own row text, CSV and JSON
 * Lines. formatRow passes the ready row text through for the first and builds the other two from
 * the column values plus the scan's state, while folderRecord does the same for a folder that
 * could not be read. Both put a reason in place of a missing one, so an unreadable record says
 * why. The CSV header, rows and folder records must keep the same column order, and kColumnForms
 * sets the JSON keys and types.
 */
#include "tools/kqtagscan/RowFormatter.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/TextConversion.h"
#include "report/ReportColumns.h"

namespace kq::scan {

namespace {

// How a value appears in JSON: a string, a flag that is present even when false, an integer, or a
// boolean made from "on" and "off".
enum class ValueType { kText, kFlag, kNumber, kSwitch };

// Position in the table is the column number, so a new or moved report column needs its entry at
// the same index. The number and switch types should agree with isNumberColumn and isSwitchColumn,
// which decide how a cached row is stored.
struct ColumnForm {
    std::string_view key;
    ValueType type;
};

// Indexed by report column.
constexpr std::array<ColumnForm, 15> kColumnForms = {{
    {"directory", ValueType::kText},
    {"name", ValueType::kText},
    {"optimized", ValueType::kFlag},
    {"version", ValueType::kText},
    {"last_optimized_size", ValueType::kNumber},
    {"current_size", ValueType::kNumber},
    {"allow_jpeg", ValueType::kSwitch},
    {"crop", ValueType::kSwitch},
    {"flatten", ValueType::kSwitch},
    {"allow_resizing", ValueType::kSwitch},
    {"delete_piece_info", ValueType::kSwitch},
    {"dpi", ValueType::kNumber},
    {"target_width", ValueType::kNumber},
    {"target_height", ValueType::kNumber},
    {"jpeg_quality", ValueType::kNumber},
}};

constexpr std::string_view kCsvLineEnd = "\r\n";

// The reader writes the name columns as CSV fields for its own format (in quotes, a quote inside
// doubled); the other formats quote on their own terms.
std::string unquoted(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    std::string value;
    value.reserve(text.size() - 2);
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        value += text[i];
        // A doubled quote stands for one, so the second is skipped: "a""b" in its quotes becomes
        // a"b. Reading i + 1 stays in bounds because the loop stops before the closing quote.
        if (text[i] == '"' && text[i + 1] == '"') ++i;
    }
    return value;
}

// Null means the column is absent, which callers can tell from an empty text. The pointer leads
// into the map and is good only as long as that entry is.
const std::string* valueOf(const std::map<int, std::string>& values, int column) {
    auto found = values.find(column);
    return found == values.end() ? nullptr : &found->second;
}

// A text that must survive as exact bytes: JSON strings are Unicode, so a name that is not UTF-8
// goes out with U+FFFD in its place plus its bytes in base64 under "<key>_base64".
void putBytes(nlohmann::ordered_json& object, std::string_view key, std::string_view bytes) {
    std::string text(bytes);
    // Checked before the text is moved into the object.
    bool valid = text::isValidUtf8(text);
    // Stored as is; the final dump puts U+FFFD where the bytes are not UTF-8.
    object[std::string(key)] = std::move(text);
    // Encodes from the original view, since the text has been moved from by now.
    if (!valid) object[std::string(key) + "_base64"] = base64(bytes);
}

// Builds one JSON object on one line; the ordered type keeps keys in the order they are added
// here. Columns without a value are left out, apart from the flag.
std::string jsonRow(std::string_view path, kinds::ExtensionKind kind, const std::map<int, std::string>& values,
                    RowState state) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    putBytes(object, "path", path);
    object["kind"] = std::string(kindName(kind));
    nlohmann::ordered_json errors = nlohmann::ordered_json::array();
    for (std::size_t column = 0; column < kColumnForms.size(); ++column) {
        const ColumnForm& form = kColumnForms[column];
        const std::string* value = valueOf(values, static_cast<int>(column));
        std::string key(form.key);
        if (form.type == ValueType::kFlag) {
            // "Not tagged" is an answer too, so the flag is always there.
            object[key] = value != nullptr && *value == "Y";
            continue;
        }
        if (value == nullptr || value->empty()) continue;
        if (*value == report::kErrorValue) {
            // The key is left out of the object itself and listed here, so that a value that could
            // not be read differs from one that is absent.
            errors.push_back(key);
            continue;
        }
        switch (form.type) {
            // Only the directory and name arrive as quoted CSV fields; the version is plain text
            // and goes out as it is.
            case ValueType::kText: putBytes(object, key, column <= report::kName ? unquoted(*value) : *value); break;
            case ValueType::kNumber: {
                std::int64_t number = 0;
                auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), number);
                // The whole text must be a number. Anything else, such as "12a", is kept as a
                // string rather than cut down to 12, and the switches below fall back in the same
                // way.
                if (ec == std::errc() && end == value->data() + value->size()) object[key] = number;
                else putBytes(object, key, *value);
                break;
            }
            case ValueType::kSwitch:
                if (*value == "on") object[key] = true;
                else if (*value == "off") object[key] = false;
                else putBytes(object, key, *value);
                break;
            case ValueType::kFlag: break;
        }
    }
    if (!errors.empty()) object["errors"] = std::move(errors);
    if (state.size) object["size"] = *state.size;
    object["status"] = std::string(statusText(state.status));
    if (state.status == report::TagStatus::kUnreadable) object["reason"] = std::string(readFailureText(state.failure));
    // The indent of -1 gives the compact form, and JSON escapes line breaks inside strings, so a
    // file name with a newline still makes a single line. Without the replace handler, dump would
    // throw on bytes that are not UTF-8.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// The comma is written before the value is looked up, so an absent column still takes up its field
// and later ones stay under their headers.
std::string csvRow(const std::map<int, std::string>& values, RowState state) {
    std::string line;
    for (const auto& [column, header] : report::columnTable()) {
        if (column != report::kDirectory) line += ',';
        const std::string* value = valueOf(values, column);
        // The size known to the scan fills in only when the reader gave none; an "<error>" text is
        // not empty and stays.
        if (column == report::kCurrentSize && (value == nullptr || value->empty()) && state.size) {
            line += std::to_string(*state.size);
            continue;
        }
        if (value == nullptr) continue;
        line += csvField(column <= report::kName ? unquoted(*value) : *value);
    }
    line += ',';
    line += statusText(state.status);
    line += ',';
    if (state.status == report::TagStatus::kUnreadable) line += readFailureText(state.failure);
    line += kCsvLineEnd;
    return line;
}

// A folder's path split as the row reader splits a file's: the directory of a bare name is empty.
// A slash that ends an operand is not a name.
std::pair<std::string_view, std::string_view> directoryAndName(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Examples: "a/b/" gives "a" and "b", "b" gives an empty directory and "b", "/b" gives "/" and
    // "b", and "/" gives "/" and an empty name. Both views point into the caller's path.
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {{}, path};
    if (slash == 0) return {path.substr(0, 1), path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::string folderRecord(OutputFormat format, std::string_view path, ReadFailure failure, bool checkColumns) {
    if (failure == ReadFailure::kNone) failure = ReadFailure::kDamaged;
    auto [directory, name] = directoryAndName(path);
    switch (format) {
        // This format has no record for a folder, so the result is empty.
        case OutputFormat::kKq: return {};
        case OutputFormat::kCsv: {
            std::string line = csvField(directory);
            line += ',';
            line += csvField(std::string(name) + "/");
            // The thirteen report columns after the name have nothing to say about a folder.
            line.append(kColumnForms.size() - 2, ',');
            // Directory and name are fields 1 and 2, and the 13 commas above open empty fields 3
            // to 15, so this comma starts the status as field 16.
            line += ',';
            line += statusText(report::TagStatus::kUnreadable);
            line += ',';
            line += readFailureText(failure);
            // Two more empty fields at the end keep the record as wide as rows that carry the
            // check columns.
            if (checkColumns) line += ",,";
            line += kCsvLineEnd;
            return line;
        }
        case OutputFormat::kJsonl: {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            putBytes(object, "path", path);
            object["kind"] = "directory";
            putBytes(object, "directory", directory);
            putBytes(object, "name", name);
            object["status"] = std::string(statusText(report::TagStatus::kUnreadable));
            object["reason"] = std::string(readFailureText(failure));
            return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
        }
    }
    return {};
}

std::string headerText(OutputFormat format) {
    switch (format) {
        case OutputFormat::kKq: return report::headerText();
        case OutputFormat::kCsv: {
            std::string line;
            for (const auto& [column, header] : report::columnTable()) {
                if (!line.empty()) line += ',';
                line += csvField(header);
            }
            // These two names match the status and reason that csvRow and folderRecord put after
            // the report columns.
            line += ",Status,Reason";
            line += kCsvLineEnd;
            return line;
        }
        // JSON Lines has no header, as each object names its own keys.
        case OutputFormat::kJsonl: break;
    }
    return {};
}

std::string formatRow(OutputFormat format, std::string_view path, kinds::ExtensionKind kind,
                      const std::map<int, std::string>& values, const std::string& rowText, RowState state) {
    // An empty row text means there is no row, in the CSV and JSON formats too, whatever the
    // values hold.
    if (rowText.empty()) return {};
    // A reason is never missing from an unreadable row.
    if (state.status == report::TagStatus::kUnreadable && state.failure == ReadFailure::kNone) {
        state.failure = ReadFailure::kDamaged;
    }
    switch (format) {
        case OutputFormat::kKq: return rowText;
        case OutputFormat::kCsv: return csvRow(values, state);
        case OutputFormat::kJsonl: return jsonRow(path, kind, values, state);
    }
    return {};
}

std::string_view statusText(report::TagStatus status) {
    switch (status) {
        case report::TagStatus::kTagged: return "tagged";
        case report::TagStatus::kUntagged: return "untagged";
        case report::TagStatus::kUnreadable: return "unreadable";
    }
    return "unreadable";
}

// Quotes a field only when it holds a comma, a quote or a line break, and doubles the quotes
// inside: a"b,c becomes "a""b,c".
std::string csvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string field = "\"";
    for (char c : text) {
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

// The view is empty for a number that is not a report column.
std::string_view jsonKey(int column) {
    if (column < 0 || static_cast<std::size_t>(column) >= kColumnForms.size()) return {};
    return kColumnForms[static_cast<std::size_t>(column)].key;
}

std::string_view kindName(kinds::ExtensionKind kind) {
    std::string_view name = kinds::jsonlName(kind);
    return name.empty() ? "unknown" : name;
}

// Each 3 bytes become 4 characters of 6 bits, and a shorter last group is padded with '='. "Hi" is
// 0x4869, padded with zero bits to 0x486900; its first three 6-bit values, 18, 6 and 36, give
// "SGk=". "H" alone gives "SA==", and empty input gives empty text.
std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
        // other bytes of the group where char is signed.
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16 |
                              static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        // The shift binds tighter than the mask, so this takes the top 6 of the 24 bits.
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += kAlphabet[group >> 6 & 63];
        text += kAlphabet[group & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        text += kAlphabet[group >> 18 & 63];
        text += kAlphabet[group >> 12 & 63];
        text += rest == 2 ? kAlphabet[group >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace kq::scan

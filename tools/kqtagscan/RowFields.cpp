/*
 * Turns the text values of a report row into typed fields and back again. RowFields::of parses
 * each value by its column's form, then formats the result through values() and keeps the row only
 * when that gives the input again, so the parsing and the formatting must change together.
 * wellFormed() checks the fields without any text, so it also serves fields that did not come from
 * of(). The directory and name are not stored; values() derives them from the path.
 */
#include "tools/kqtagscan/RowFields.h"

#include <charconv>
#include <string_view>

#include "report/FileTagReader.h"
#include "report/ReportColumns.h"

namespace kq::scan {

namespace {

// The shift is defined only for columns 0 to 31. Callers pass column constants, loop indexes below
// 15, or a column whose range was checked first.
constexpr std::uint32_t bit(int column) { return std::uint32_t{1} << column; }

// Columns that may read "<error>": every one but the name columns, which are the path's.
constexpr std::uint32_t kErrorColumns =
    ((std::uint32_t{1} << 15) - 1) & ~(bit(report::kDirectory) | bit(report::kName));

// What is left of a version text once the build and one space after it are cut off. The text has
// two spaces before server and desktop, so one of them stays here; the unknown product has only
// one, so none stays.
constexpr std::string_view kServer = " server";
constexpr std::string_view kDesktop = " desktop";
constexpr std::string_view kUnknownProduct = "(Unknown product)";

// Takes a whole decimal integer or nothing: empty text, trailing characters as in "12px" and
// values beyond 64 bits give none. "007" passes as 7, and of() then turns the row down because "7"
// is not the text it was given.
std::optional<std::int64_t> parsedNumber(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Cuts the number before the first separator off the front of the text, separator included: with
// '.', "7.0.5  desktop" gives 7 and leaves "0.5  desktop". On failure the text stays as it was.
std::optional<std::int32_t> parsedPart(std::string_view& text, char end) {
    std::size_t at = text.find(end);
    if (at == std::string_view::npos) return std::nullopt;
    std::int32_t value = 0;
    auto [stop, ec] = std::from_chars(text.data(), text.data() + at, value);
    if (ec != std::errc() || stop != text.data() + at) return std::nullopt;
    text.remove_prefix(at + 1);
    return value;
}

// "7.0.5  desktop", "7.1.0  server", "5.0.1 (Unknown product)": the reader's version text.
std::optional<RowFields::Version> parsedVersion(std::string_view text) {
    RowFields::Version version;
    // The order matters, as each call shortens the text for the next one.
    auto major = parsedPart(text, '.');
    auto minor = parsedPart(text, '.');
    auto build = parsedPart(text, ' ');
    if (!major || !minor || !build) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.build = *build;
    if (text == kServer) version.product = RowFields::Product::kServer;
    else if (text == kDesktop) version.product = RowFields::Product::kDesktop;
    else if (text == kUnknownProduct) version.product = RowFields::Product::kUnknown;
    else return std::nullopt;
    return version;
}

std::string versionText(const RowFields::Version& version) {
    bool server = version.product == RowFields::Product::kServer;
    bool unknown = version.product == RowFields::Product::kUnknown;
    return report::FileTagReader::versionText(version.major, version.minor, version.build, server, unknown);
}

// Empty values say what absent ones say, in every format.
std::map<int, std::string> withoutEmpty(const std::map<int, std::string>& values) {
    std::map<int, std::string> kept;
    for (const auto& [column, text] : values) {
        if (!text.empty()) kept.emplace(column, text);
    }
    return kept;
}

}  // namespace

bool isNumberColumn(int column) {
    switch (column) {
        case report::kLastOptimizedSize:
        case report::kCurrentSize:
        case report::kDpi:
        case report::kTargetWidth:
        case report::kTargetHeight:
        case report::kJpegQuality: return true;
        default: return false;
    }
}

bool isSwitchColumn(int column) {
    switch (column) {
        case report::kAllowJpeg:
        case report::kCrop:
        case report::kFlatten:
        case report::kAllowResizing:
        case report::kDeletePieceInfo: return true;
        default: return false;
    }
}

std::optional<RowFields> RowFields::of(const std::string& path, const std::map<int, std::string>& values) {
    RowFields fields;
    for (const auto& [column, text] : values) {
        if (text.empty() || column == report::kDirectory || column == report::kName) continue;
        // Must come before bit() and the index into numbers, which both rely on a column from 0 to
        // 14.
        if (column < 0 || column >= 15) return std::nullopt;
        // Tested before the column's own form, because "<error>" would fail the parsing below.
        if (text == report::kErrorValue) {
            fields.errors |= bit(column);
        } else if (column == report::kOptimized) {
            if (text != "Y") return std::nullopt;
            fields.optimized = true;
        } else if (column == report::kVersion) {
            fields.version = parsedVersion(text);
            if (!fields.version) return std::nullopt;
        } else if (isSwitchColumn(column)) {
            if (text != "on" && text != "off") return std::nullopt;
            fields.numbers[static_cast<std::size_t>(column)] = text == "on" ? 1 : 0;
        } else if (isNumberColumn(column)) {
            fields.numbers[static_cast<std::size_t>(column)] = parsedNumber(text);
            if (!fields.numbers[static_cast<std::size_t>(column)]) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // Kept only when it gives back what was read, byte for byte.
    if (!fields.wellFormed() || fields.values(path) != withoutEmpty(values)) return std::nullopt;
    return fields;
}

bool RowFields::wellFormed() const {
    if ((errors & ~kErrorColumns) != 0) return false;
    for (std::size_t column = 0; column < numbers.size(); ++column) {
        const std::optional<std::int64_t>& number = numbers[column];
        if (!number) continue;
        int key = static_cast<int>(column);
        // A column holds a value or an error, not both: values() writes the errors last, so the
        // number would be lost.
        if ((errors & bit(key)) != 0) return false;
        // values() writes any nonzero switch as "on", so a 2 could not be told from a 1.
        if (isSwitchColumn(key) && *number != 0 && *number != 1) return false;
        // The array has a slot for all 15 columns, but a number in the version's slot, for
        // example, would overwrite the version text in values().
        if (!isSwitchColumn(key) && !isNumberColumn(key)) return false;
    }
    if (version && (errors & bit(report::kVersion)) != 0) return false;
    if (optimized && (errors & bit(report::kOptimized)) != 0) return false;
    return true;
}

std::map<int, std::string> RowFields::values(const std::string& path) const {
    // Since the names come from the path, of() also refuses values whose name columns belong to
    // another path.
    std::map<int, std::string> values = report::FileTagReader::nameColumns(path);
    if (optimized) values[report::kOptimized] = "Y";
    if (version) values[report::kVersion] = versionText(*version);
    for (std::size_t column = 0; column < numbers.size(); ++column) {
        if (!numbers[column]) continue;
        int key = static_cast<int>(column);
        values[key] = isSwitchColumn(key) ? report::FileTagReader::switchText(*numbers[column] != 0)
                                          : std::to_string(*numbers[column]);
    }
    for (int column = 0; column < 15; ++column) {
        if ((errors & bit(column)) != 0) values[column] = report::kErrorValue;
    }
    return values;
}

}  // namespace kq::scan

#pragma once

#include <map>
#include <string>

namespace kq::report {

// Column keys of the report row, in printed order.
enum Column : int {
    kDirectory = 0,
    kName = 1,
    kOptimized = 2,
    kVersion = 3,
    kLastOptimizedSize = 4,
    kCurrentSize = 5,
    kAllowJpeg = 6,
    kCrop = 7,
    kFlatten = 8,
    kAllowResizing = 9,
    kDeletePieceInfo = 10,
    kDpi = 11,
    kTargetWidth = 12,
    kTargetHeight = 13,
    kJpegQuality = 14,
};

inline constexpr const char* kSeparator = ",";
inline constexpr const char* kLineBreak = "\n";
inline constexpr const char* kErrorValue = "<error>";
inline constexpr const char* kQuote = "\"";

// Key to header text, for every column of the report.
const std::map<int, std::string>& columnTable();

// The fifteen header texts joined by commas, with no line break.
std::string headerText();

// The values in column order joined by commas, after one line break; empty when all are empty.
std::string joinRow(const std::map<int, std::string>& values);

// The command-line help, printed for any argument count other than one.
const std::string& usageText();

}  // namespace kq::report

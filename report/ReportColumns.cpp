/*
 * Holds the report's fixed texts and turns a row's values into one line. The header and the rows
 * both walk columnTable(), whose map is ordered by column key, so their columns follow the same
 * order.
 */
#include "report/ReportColumns.h"

namespace kq::report {

const std::map<int, std::string>& columnTable() {
    static const std::map<int, std::string> table = {
        {kDirectory, "Directory"},
        {kName, "Name"},
        {kOptimized, "Optimized"},
        {kVersion, "Version"},
        {kLastOptimizedSize, "Last Optimized Size"},
        {kCurrentSize, "Current Size"},
        {kAllowJpeg, "Allow JPEG"},
        {kCrop, "Crop"},
        {kFlatten, "Flatten"},
        {kAllowResizing, "Allow Resizing"},
        {kDeletePieceInfo, "Delete Piece Info"},
        {kDpi, "DPI"},
        {kTargetWidth, "Target Width"},
        {kTargetHeight, "Target Height"},
        {kJpegQuality, "JPEG Quality"},
    };
    return table;
}

std::string headerText() {
    std::string text;
    for (const auto& [key, header] : columnTable()) {
        // No header is empty, so only the first goes without a separator in front.
        if (!text.empty()) text += kSeparator;
        text += header;
    }
    return text;
}

// With "d", "a.pdf" and "Y" in the first three columns, the result is a line break, "d,a.pdf,Y"
// and twelve more commas for the columns left empty.
std::string joinRow(const std::map<int, std::string>& values) {
    std::string text;
    for (const auto& [key, header] : columnTable()) {
        // A separator follows only a non-empty prefix, so an all-empty row stays empty.
        if (!text.empty()) text += kSeparator;
        // A missing key prints like an empty value, so branches need not set every column. Keys
        // outside the table are ignored.
        auto found = values.find(key);
        if (found != values.end()) text += found->second;
    }
    return text.empty() ? text : kLineBreak + text;
}

const std::string& usageText() {
    static const std::string text =
        "NAME\n"
        "     kqtagread.exe\n"
        "\n"
        "SYNOPSIS\n"
        "     Outputs Trimora tag information. \n"
        "\n"
        "SYNTAX\n"
        "     kqtagread.exe <file_path>\n"
        "\n"
        "     <file_path>    The path to the tagged file. If this \n"
        "                    is set to '-h' then only the headers \n"
        "                    will be output. \n"
        "\n"
        "EXAMPLES\n"
        "     kqtagread.exe \"c:\\optimised_files\\document.docx\"\n"
        "     kqtagread.exe -h\n"
        "\n"
        "\n";
    return text;
}

}  // namespace kq::report

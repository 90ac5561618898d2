#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "report/FileTagReader.h"
#include "tools/kqtagscan/ScanOptions.h"

namespace kq::scan {

// What comes before the first row: the kqtagread header (no line break), the CSV header line,
// or nothing for JSON lines.
std::string headerText(OutputFormat format);

// What csv and jsonl say beyond kqtagread's columns: whether the file is tagged, untagged or
// could not be checked, and why not, and the file's size wherever it could be looked at.
struct RowState {
    report::TagStatus status = report::TagStatus::kUntagged;
    ReadFailure failure = ReadFailure::kNone;  // for kUnreadable
    std::optional<std::uint64_t> size;
};

// One file's row in the chosen format, from the row reader's output for that file. `rowText` is
// the reader's own row; an empty one means the file has no row in any format. kq is the reader's
// row byte for byte; csv adds the Status and Reason columns, jsonl the "status" and "reason" keys.
std::string formatRow(OutputFormat format, std::string_view path, kinds::ExtensionKind kind,
                      const std::map<int, std::string>& values, const std::string& rowText, RowState state = {});

// The record of a folder that could not be read, in csv and jsonl: its path, "unreadable" and the
// reason; nothing in kq, whose text stays kqtagread's. `checkColumns` adds --check's two empty
// csv columns.
std::string folderRecord(OutputFormat format, std::string_view path, ReadFailure failure, bool checkColumns);

// "tagged", "untagged" or "unreadable".
std::string_view statusText(report::TagStatus status);

// One CSV field: quoted when it holds a comma, a quote or a line break, with quotes doubled.
std::string csvField(std::string_view text);

// The JSON key of a column ("current_size").
std::string_view jsonKey(int column);

// Lower-case kind name used in JSON lines and the summary ("word", "pdf").
std::string_view kindName(kinds::ExtensionKind kind);

// Standard base64 with padding.
std::string base64(std::string_view bytes);

}  // namespace kq::scan

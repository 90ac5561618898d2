#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "report/FileTagReader.h"
#include "tools/kqtagscan/ScanOptions.h"

namespace kq::scan {

// What --check adds to a tagged file's row. An answer is absent where the question does not
// apply: no recorded size to compare with, or a container that keeps the tag only once.
struct TagCheck {
    std::optional<bool> changedSinceOptimized;  // current size differs from the last optimized size
    std::optional<bool> copiesDisagree;         // the tag's two stored copies differ
};

// Answers the questions for one file from its row values, reading the file the row was read from
// again for the copies (null when it could not be opened). Never throws; a copy that cannot be
// read leaves its answer absent.
TagCheck checkTag(const std::shared_ptr<const InputFile>& file, kinds::ExtensionKind kind,
                  const std::map<int, std::string>& values);

// The header and a row of `format` (csv or jsonl) with the check's fields added at the end.
std::string withCheckHeader(OutputFormat format, std::string header);
std::string withCheckFields(OutputFormat format, std::string row, const TagCheck& check);

}  // namespace kq::scan

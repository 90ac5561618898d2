#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shard/ShardFilter.h"

namespace kq::scan {

enum class OutputFormat { kKq, kCsv, kJsonl };

struct ScanOptions {
    std::vector<std::string> paths;
    unsigned jobs = 1;
    OutputFormat format = OutputFormat::kKq;
    bool followLinks = false;
    bool progress = true;
    bool summary = false;
    std::optional<std::string> filesFrom;  // "-" is standard input
    bool nulSeparated = false;
    std::optional<kq::shard::ShardSpec> shard;
    bool check = false;                // csv and jsonl only
    std::optional<std::string> cache;  // database of earlier rows
    bool png = false;                  // PNG files have rows too
    bool fast = false;                 // image tags from the header alone
    bool meta = false;                 // records around the rows for kqtagreport
};

}  // namespace kq::scan

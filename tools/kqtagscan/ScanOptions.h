#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq::scan {

enum class OutputFormat { kKq, kCsv, kJsonl };

// One machine's part of a scan split over several: shard `index` of `count`, counted from 0.
struct ShardSpec {
    std::uint64_t index = 0;
    std::uint64_t count = 1;
};

struct ScanOptions {
    std::vector<std::string> paths;
    unsigned jobs = 1;
    OutputFormat format = OutputFormat::kKq;
    bool followLinks = false;
    bool progress = true;
    bool summary = false;
    std::optional<std::string> filesFrom;  // "-" is standard input
    bool nulSeparated = false;
    std::optional<ShardSpec> shard;
    bool check = false;                // csv and jsonl only
    std::optional<std::string> cache;  // database of earlier rows
    bool png = false;                  // PNG files have rows too
    bool fast = false;                 // image tags from the header alone
    bool meta = false;                 // records around the rows for kqtagreport
};

}  // namespace kq::scan

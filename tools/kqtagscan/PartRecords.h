#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kqtagscan/ScanOptions.h"
#include "tools/kqtagscan/ScanSummary.h"

namespace kq::scan {

// The records that --meta adds so that kqtagreport can tell what a scan covered and join the
// parts of a sharded one. Every record is one JSON line whose single key names it, so that none
// can be taken for a row:
//   {"kqtagscan_scan":{...}}     first: version, start time, operands, options, shard
//   {"kqtagscan_text":N}         kq and csv: the next N bytes are the header text
//   {"kqtagscan_row":N,"path":P} kq and csv: the next N bytes are the row of file P
//   {"kqtagscan_end":{...}}      last: the totals that rows cannot show
// JSON lines rows need no frame: each is one line that names its path.
std::string scanRecord(const ScanOptions& options, std::string_view version, std::int64_t startedUnixTime);
std::string textFrame(std::size_t bytes);
std::string rowFrame(std::size_t bytes, std::string_view path);

struct WalkTotals {
    std::uint64_t filesSeen = 0;
    std::uint64_t unreadableFiles = 0;  // files the walk itself could not look at
    std::uint64_t unreadableDirectories = 0;
};
// `stoppedBy` names the signal that stopped the scan before its walk and reads were done.
std::string endRecord(const ScanSummary& summary, const WalkTotals& walk,
                      std::optional<std::string_view> stoppedBy = std::nullopt);

// "2026-12-19T09:30:00Z"
std::string utcTimeText(std::int64_t unixTime);

}  // namespace kq::scan

#pragma once

#include <cstddef>

#include "tools/kqtagscan/ScanOptions.h"

namespace kq::scan {

// Named exit statuses of the program.
enum ExitStatus : int {
    kExitSuccess = 0,
    kExitSomeFailed = 1,  // some path, folder or file could not be read or checked
    kExitUsage = 2,       // bad command line, or the output could not be written
};

// The memory that decoded images of all workers may hold at once: room for two images at the
// per-image cap (kMaxPixelBufferBytes), and for fifteen 24-megapixel photographs side by side.
inline constexpr std::size_t kScanPixelBudget = std::size_t{2} << 30;

// Runs one whole scan: the walk on the calling thread, the row reader on `jobs` workers, the rows
// written to standard output in walk order. Returns the exit status.
int runScan(const ScanOptions& options);

}  // namespace kq::scan

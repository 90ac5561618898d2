#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/kqtagreport/PartReader.h"
#include "tools/kqtagreport/ScanTotals.h"

namespace kq::audit {

struct PageOptions {
    unsigned depth = 2;
    std::size_t partCount = 1;
    std::size_t maxFolderRows = 1000;  // the folders with most files; the page stays quick to draw
    // One line for each part stopped before its walk finished; the page then says it is incomplete.
    std::vector<std::string> incomplete;
};

// The report as one HTML file that needs nothing else: inline style and SVG charts, a little
// script for sorting and filtering (the page reads fully without it), and a Content-Security-
// Policy that allows no network and no script or style but the page's own, named by hash.
std::string renderPage(const ScanHeader& scan, const EndTotals& end, const ScanTotals& totals,
                       const PageOptions& options);

}  // namespace kq::audit

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/kqtagreport/PartReader.h"

namespace kq::audit {

// <0, 0 or >0 as `a` comes before, with or after `b` in the walk of one directory tree: component
// by component, each compared as bytes, so that "a/b" comes before "a.txt".
int compareWalkOrder(std::string_view a, std::string_view b);

// True when the walk of operand `root` can spell `path`.
bool underOperand(std::string_view path, std::string_view root);

// The parts of one scan merged back into its walk order, checked on the way: they must come from
// the same program version, operands and options, be the shards 0 to N-1 of one split each once,
// hold only their own shard's rows, each in walk order, and each end with its end record.
class PartMerger {
public:
    explicit PartMerger(std::vector<std::unique_ptr<PartReader>> parts);

    // The scan as one run would describe it (no shard; the earliest start of the parts).
    const ScanHeader& scan() const { return scan_; }
    const std::string& headerText() const { return parts_.front()->headerText(); }
    // The next row in walk order, or null after the last; valid until the next call.
    const PartRow* next();
    // The totals one run would have written; complete once next() returned null. The scan is
    // complete when every part is.
    EndTotals totals() const;
    // A line for each part stopped before its walk finished, once next() returned null:
    // "NAME: the scan was stopped by SIGTERM after reading N files (its walk had found M); run shard
    // K/N again".
    std::vector<std::string> stoppedParts() const;

private:
    void checkBelongTogether();
    bool advance(std::size_t part);
    bool comesBefore(std::size_t a, std::size_t b) const;

    std::vector<std::unique_ptr<PartReader>> parts_;
    ScanHeader scan_;
    std::vector<std::size_t> heap_;      // parts with a row waiting, earliest row on top
    std::vector<std::string> lastPath_;  // per part, for its own order
    std::vector<bool> started_;
    std::ptrdiff_t taken_ = -1;  // the part whose row was handed out last
    std::string previousPath_;
    std::size_t previousOperand_ = 0;
    bool anyTaken_ = false;
};

}  // namespace kq::audit

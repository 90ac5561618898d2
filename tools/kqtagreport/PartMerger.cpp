/*
 * Merges the sorted rows of several parts into one sequence, with a heap that holds one waiting
 * row per part. The constructor first checks that the parts belong to one scan, then loads the
 * first row of each. next() hands out the earliest row and reloads its part only on the following
 * call; advance() checks a row and finds its operand before the row enters the heap. The totals
 * are right only after next() has returned null, since a part's end record is read when its rows
 * run out.
 */
#include "tools/kqtagreport/PartMerger.h"

#include <algorithm>
#include <map>

#include "shard/ShardFilter.h"

namespace kq::audit {

int compareWalkOrder(std::string_view a, std::string_view b) {
    std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        // A separator ends a name, so it sorts before every byte a name can hold.
        int x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]) + 1;
        // For "a/b" and "a.txt" the second bytes give 0 and 47, so "a/b" comes first; the + 1
        // keeps 0 for the separator alone.
        int y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]) + 1;
        return x - y;
    }
    // The shorter path begins the longer one, so a folder comes before what it holds.
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool underOperand(std::string_view path, std::string_view root) {
    if (path == root) return true;
    if (!path.starts_with(root) || path.size() == root.size()) return false;
    // Root "src" covers "src/a" but not "src2". A root such as "/" already ends in the separator,
    // so no second one is looked for.
    return root.ends_with('/') || path[root.size()] == '/';
}

namespace {

bool sameScan(const ScanHeader& a, const ScanHeader& b) {
    return a.format == b.format && a.paths == b.paths && a.filesFrom == b.filesFrom &&
           a.filesFromName == b.filesFromName && a.follow == b.follow && a.check == b.check && a.png == b.png &&
           a.fast == b.fast;
}

std::string optionsText(const ScanHeader& h) {
    std::string text = "--format " + h.formatName;
    if (h.follow) text += " --follow";
    if (h.check) text += " --check";
    if (h.png) text += " --png";
    if (h.fast) text += " --fast";
    return text;
}

}  // namespace

PartMerger::PartMerger(std::vector<std::unique_ptr<PartReader>> parts) : parts_(std::move(parts)) {
    // Must come first: advance() needs scan_, and a mismatch is reported before any row is read.
    // At least one part is required, as the check takes the front one.
    checkBelongTogether();
    lastPath_.resize(parts_.size());
    started_.assign(parts_.size(), false);
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (advance(i)) heap_.push_back(i);
    }
    // A standard heap keeps its greatest element on top, so the order is turned round to put the
    // earliest row there. next() must use the same order.
    auto later = [this](std::size_t a, std::size_t b) { return comesBefore(b, a); };
    std::make_heap(heap_.begin(), heap_.end(), later);
}

void PartMerger::checkBelongTogether() {
    const PartReader& first = *parts_.front();
    scan_ = first.header();
    // By shard index; a map, since the count comes from the parts and may be anything.
    std::map<std::uint64_t, const PartReader*> byIndex;
    // The first part is compared with itself too, which passes and records its index.
    for (const auto& part : parts_) {
        const ScanHeader& h = part->header();
        if (h.version != scan_.version) {
            part->fail(1, "written by kqtagscan " + h.version + ", " + first.name() + " by " + scan_.version);
        }
        if (h.paths != scan_.paths) part->fail(1, "a scan of other paths than " + first.name());
        if (!sameScan(h, scan_)) {
            part->fail(1, "a scan with other options (" + optionsText(h) + ") than " + first.name() + " (" +
                              optionsText(scan_) + ")");
        }
        if (part->headerText() != first.headerText()) part->fail(1, "another header text than " + first.name());
        if (h.shardCount != scan_.shardCount || h.shardIndex.has_value() != scan_.shardIndex.has_value()) {
            part->fail(1, "of a scan split " +
                              std::string(h.shardIndex ? std::to_string(h.shardCount) + " ways" : "in no shards") +
                              ", " + first.name() + " of one split " +
                              (scan_.shardIndex ? std::to_string(scan_.shardCount) + " ways" : "in no shards"));
        }
        // Unsharded parts share index 0, so a second one is refused as a repeat.
        std::uint64_t index = h.shardIndex.value_or(0);
        auto [known, added] = byIndex.try_emplace(index, part.get());
        if (!added) {
            part->fail(1, "shard " + std::to_string(index) + "/" + std::to_string(h.shardCount) + " again, as in " +
                              known->second->name());
        }
        // The starts are compared as strings: the first in text order is kept.
        if (h.started < scan_.started) scan_.started = h.started;
    }
    // Indexes are below the count and distinct, so one is missing exactly when there are fewer.
    for (std::uint64_t k = 0; byIndex.size() < scan_.shardCount; ++k) {
        // With shards 0 and 2 of 4, the loop stops at 1. The first gap is never above the number
        // of parts, and fail() throws there, so a huge count makes no long loop.
        if (byIndex.count(k) == 0) {
            first.fail(1, "shard " + std::to_string(k) + "/" + std::to_string(scan_.shardCount) +
                              " is missing from the parts given");
        }
    }
    if (scan_.filesFrom && parts_.size() > 1) {
        first.fail(1, "a scan of --files-from: its rows follow the list, so its parts cannot be merged");
    }
    // The shard numbers are still needed for checking rows; advance() takes them from each part's
    // own header.
    scan_.shardIndex.reset();
    scan_.shardCount = 1;
}

bool PartMerger::advance(std::size_t index) {
    PartReader& part = *parts_[index];
    // At its end record a part leaves the merge; a damaged or cut part throws instead.
    if (!part.next()) return false;
    PartRow& row = part.row();
    const ScanHeader& h = part.header();
    if (h.shardIndex && !kq::shard::inShard(kq::shard::ShardSpec{*h.shardIndex, h.shardCount}, row.path)) {
        part.fail(row.line,
                  "a row of another shard than " + std::to_string(*h.shardIndex) + "/" + std::to_string(h.shardCount));
    }
    if (scan_.filesFrom) return true;
    // Operands are walked one after another; a row that does not follow the last one of its
    // operand belongs to a later operand (the same tree may be named twice).
    std::size_t operand = started_[index] ? row.operand : 0;
    for (; operand < scan_.paths.size(); ++operand) {
        if (!underOperand(row.path, scan_.paths[operand])) continue;
        // With operands "a" and "a", the rows a/1, a/2, a/1 get operands 0, 0 and 1: the third
        // does not follow a/2, so the loop moves on. With a single "a" the loop runs off the end
        // and the row is refused. A repeated path does not follow itself either.
        if (!started_[index] || operand != row.operand || compareWalkOrder(lastPath_[index], row.path) < 0) break;
    }
    if (operand == scan_.paths.size()) {
        bool underAny = std::any_of(scan_.paths.begin(), scan_.paths.end(),
                                    [&](const std::string& root) { return underOperand(row.path, root); });
        part.fail(row.line, underAny ? "a row out of walk order" : "a row of a path under none of the scan's operands");
    }
    row.operand = operand;
    started_[index] = true;
    lastPath_[index] = row.path;
    return true;
}

bool PartMerger::comesBefore(std::size_t a, std::size_t b) const {
    const PartRow& x = parts_[a]->row();
    const PartRow& y = parts_[b]->row();
    if (x.operand != y.operand) return x.operand < y.operand;
    return compareWalkOrder(x.path, y.path) < 0;
}

const PartRow* PartMerger::next() {
    auto later = [this](std::size_t a, std::size_t b) { return comesBefore(b, a); };
    if (taken_ >= 0) {
        std::size_t part = static_cast<std::size_t>(taken_);
        taken_ = -1;
        // The row handed out last lives in its reader and is overwritten here, which is why the
        // caller's pointer ends with this call.
        if (advance(part)) {
            heap_.push_back(part);
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
    if (heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    std::size_t part = heap_.back();
    heap_.pop_back();
    taken_ = static_cast<std::ptrdiff_t>(part);
    const PartRow& row = parts_[part]->row();
    // Within one part the rows strictly ascend, so a repeat comes from another part, and the merge
    // puts the two side by side.
    if (parts_.size() > 1 && anyTaken_ && row.operand == previousOperand_ && row.path == previousPath_) {
        parts_[part]->fail(row.line, "a row that another part holds too");
    }
    if (parts_.size() > 1) {
        anyTaken_ = true;
        // Copied, because the row may be overwritten before the next comparison.
        previousOperand_ = row.operand;
        previousPath_ = row.path;
    }
    return &row;
}

EndTotals PartMerger::totals() const {
    EndTotals total;
    std::uint64_t readTimeUnreadable = 0;
    for (const auto& part : parts_) {
        const EndTotals& end = part->end();
        // What the walk met, every part met; what was read, only the part that read it.
        total.filesSeen = std::max(total.filesSeen, end.filesSeen);
        total.unreadableInWalk = std::max(total.unreadableInWalk, end.unreadableInWalk);
        total.unreadableDirectories = std::max(total.unreadableDirectories, end.unreadableDirectories);
        total.filesRead += end.filesRead;
        total.rows += end.rows;
        // unreadableFiles includes the failures of the walk, which the parts repeat. With 2 in the
        // walk and totals of 5 and 3, the parts add 3 and 1, and the result is 2 + 4 = 6. The min
        // keeps the unsigned difference from wrapping.
        readTimeUnreadable += end.unreadableFiles - std::min(end.unreadableFiles, end.unreadableInWalk);
        if (end.changedSinceOptimized)
            total.changedSinceOptimized = total.changedSinceOptimized.value_or(0) + *end.changedSinceOptimized;
        // The first stopped part, in the order given, supplies the signal.
        if (!end.complete && total.complete) {
            total.complete = false;
            total.stoppedBy = end.stoppedBy;
        }
    }
    total.unreadableFiles = total.unreadableInWalk + readTimeUnreadable;
    return total;
}

std::vector<std::string> PartMerger::stoppedParts() const {
    std::vector<std::string> stopped;
    for (const auto& part : parts_) {
        if (!part->end().complete)
            stopped.push_back(part->name() + ": " + part->stoppedText() + "; " + part->runAgainText());
    }
    return stopped;
}

}  // namespace kq::audit

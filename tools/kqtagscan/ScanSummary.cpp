/*
 * Adds up the results of one run and renders them as indented text. Each file passes through
 * addRead once, which feeds the tables by kind, version and reason, while the scan sets other
 * public totals directly, so text() is complete only after those are in. Nothing here locks, so
 * calls must come one at a time.
 */
#include "tools/kqtagscan/ScanSummary.h"

#include "tools/kqtagscan/RowFormatter.h"

namespace kq::scan {

void ScanSummary::addRead(kinds::ExtensionKind kind, bool rowWritten, bool tagged, const std::string& version,
                          std::optional<ReadFailure> unreadable) {
    ++filesRead;
    if (rowWritten) ++rowsWritten;
    if (unreadable) {
        ++unreadableFiles;
        // A file unreadable without a stated reason counts as damaged, so the reasons add up to
        // the files counted here.
        ++unreadableBecause_[*unreadable == ReadFailure::kNone ? ReadFailure::kDamaged : *unreadable];
    }
    if (!tagged) return;
    ++tagged_;
    ++taggedByKind_[std::string(kindName(kind))];
    // A tagged file without a version still counts in the total and by kind.
    if (version.empty()) return;
    // Once 256 versions are known, a new one counts under the others, while known ones go on
    // counting by name.
    auto found = taggedByVersion_.find(version);
    if (found != taggedByVersion_.end()) ++found->second;
    else if (taggedByVersion_.size() < kMaxVersions) taggedByVersion_.emplace(version, 1);
    else ++otherVersions_;
}

std::string ScanSummary::text() const {
    auto line = [](const std::string& label, std::uint64_t count) {
        return label + ": " + std::to_string(count) + "\n";
    };
    std::string text = "kqtagscan summary\n";
    text += line("  files seen", filesSeen);
    text += line("  files read", filesRead);
    text += line("  rows written", rowsWritten);
    text += line("  tagged", tagged_);
    for (const auto& [kind, count] : taggedByKind_) text += line("    " + kind, count);
    if (!taggedByVersion_.empty() || otherVersions_ > 0) {
        text += "  tagged by version\n";
        for (const auto& [version, count] : taggedByVersion_) text += line("    " + version, count);
        if (otherVersions_ > 0) text += line("    (other versions)", otherVersions_);
    }
    // An optional total prints even at 0 once it is set; unset, its line is left out.
    if (changedSinceOptimized) text += line("  changed since optimization", *changedSinceOptimized);
    if (fromCache) text += line("  files from cache", *fromCache);
    text += line("  unreadable files", unreadableFiles);
    // The files the walk could not look at have no reason of their own here; the rest do.
    for (const auto& [failure, count] : unreadableBecause_) {
        text += line("    " + std::string(readFailureText(failure)), count);
    }
    text += line("  unreadable directories", unreadableDirectories);
    if (stopped) text += "  " + stoppedText(filesRead) + "\n";
    return text;
}

std::string stoppedText(std::uint64_t filesRead) {
    // Singular for 1 only: "0 files", "1 file", "2 files".
    return "stopped after " + std::to_string(filesRead) + (filesRead == 1 ? " file" : " files") +
           ": the output is incomplete";
}

}  // namespace kq::scan

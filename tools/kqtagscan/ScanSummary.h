#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "report/FileTagReader.h"

namespace kq::scan {

// Totals of one run, kept by the thread that writes the rows.
class ScanSummary {
public:
    // Distinct versions kept apart; a hostile tree could otherwise grow the table without bound.
    static constexpr std::size_t kMaxVersions = 256;

    // `unreadable` holds why, for a file that could not be checked.
    void addRead(kinds::ExtensionKind kind, bool rowWritten, bool tagged, const std::string& version,
                 std::optional<ReadFailure> unreadable);

    std::uint64_t filesSeen = 0;  // regular files met by the walk, of any kind
    std::uint64_t filesRead = 0;  // handled files given to the row reader
    std::uint64_t rowsWritten = 0;
    std::uint64_t unreadableFiles = 0;  // includes files the walk could not look at
    std::uint64_t unreadableDirectories = 0;
    std::optional<std::uint64_t> changedSinceOptimized;  // counted under --check
    std::optional<std::uint64_t> fromCache;              // counted under --cache
    bool stopped = false;                                // by a signal, before the scan was done

    std::string text() const;

private:
    std::uint64_t tagged_ = 0;
    std::map<std::string, std::uint64_t> taggedByKind_;
    std::map<std::string, std::uint64_t> taggedByVersion_;
    std::uint64_t otherVersions_ = 0;
    std::map<ReadFailure, std::uint64_t> unreadableBecause_;
};

// "stopped after N files: the output is incomplete"
std::string stoppedText(std::uint64_t filesRead);

}  // namespace kq::scan

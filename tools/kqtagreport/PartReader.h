#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kqtagreport/ByteReader.h"
#include "tools/kqtagreport/FlatJson.h"

namespace kq::audit {

enum class PartFormat { kKq, kCsv, kJsonl };

// What the first record of a part says about the scan it comes from.
struct ScanHeader {
    std::string version;
    std::string started;
    PartFormat format = PartFormat::kJsonl;
    std::string formatName;
    std::vector<std::string> paths;  // exact bytes
    bool filesFrom = false;
    std::string filesFromName;
    bool follow = false;
    bool check = false;
    bool png = false;
    bool fast = false;
    std::optional<std::uint64_t> shardIndex;
    std::uint64_t shardCount = 1;
};

// The last record: totals that the rows cannot show.
struct EndTotals {
    std::uint64_t filesSeen = 0;
    std::uint64_t filesRead = 0;
    std::uint64_t rows = 0;
    std::uint64_t unreadableFiles = 0;
    std::uint64_t unreadableInWalk = 0;  // met by the walk, so counted by every part
    std::uint64_t unreadableDirectories = 0;
    std::optional<std::uint64_t> changedSinceOptimized;
    bool complete = true;   // false: the scan was stopped before its walk finished
    std::string stoppedBy;  // the signal that stopped it, as the record names it ("SIGTERM")
};

struct PartRow {
    std::string path;  // exact bytes
    std::string text;  // the row as the part holds it, line end included
    std::uint64_t line = 0;
    std::size_t operand = 0;  // which PATH of the scan it came from; unset for --files-from
    FlatJsonParser fields;    // JSON lines only
};

// One part of a scan written by `kqtagscan --meta`: its records checked, its rows handed out one
// at a time. Every fault throws PartError naming the part and line.
class PartReader {
public:
    static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

    PartReader(std::string name, int fd);
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    const std::string& name() const { return name_; }
    const ScanHeader& header() const { return header_; }
    const std::string& headerText() const { return headerText_; }
    // The next row, or false once the end record is read; the row stays valid until the next call.
    bool next();
    const PartRow& row() const { return row_; }
    PartRow& row() { return row_; }
    const EndTotals& end() const { return end_; }
    // The report needs the rows' fields only, the join their text only.
    void keepText(bool keep) { keepText_ = keep; }
    // A join must not pass for a whole scan when a part is not: its end record then stops the
    // run like a part cut short. A page shows the scan as incomplete instead.
    void refuseIncomplete(bool refuse) { refuseIncomplete_ = refuse; }
    // "the scan was stopped by SIGTERM after reading N files (its walk had found M)", for an
    // incomplete part.
    std::string stoppedText() const;
    // What gives the missing rows: "run shard K/N again", or "run it again".
    std::string runAgainText() const;

    [[noreturn]] void fail(std::uint64_t line, const std::string& what) const;

private:
    void readHeader();
    bool readJsonRow();
    bool readFramedRow();
    void readEnd(const std::string& line);
    void readAfterEnd();

    std::string name_;
    ByteReader input_;
    std::uint64_t line_ = 0;  // lines read so far
    ScanHeader header_;
    std::string headerText_;
    EndTotals end_;
    std::uint64_t rows_ = 0;
    bool ended_ = false;
    bool keepText_ = true;
    bool refuseIncomplete_ = false;
    std::string buffer_;
    PartRow row_;
};

}  // namespace kq::audit

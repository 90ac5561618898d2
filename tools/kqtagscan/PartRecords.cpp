/*
 * Builds the JSON lines that frame a scan's output and returns each as a string, leaving the
 * writing and its order to the caller. The builders fill insertion-ordered objects, so fields
 * appear in the order assigned, and finish in line(), which serialises compactly and adds the
 * newline. Optional facts are left out rather than written as null.
 */
#include "tools/kqtagscan/PartRecords.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "common/TextConversion.h"
#include "tools/kqtagscan/RowFormatter.h"

namespace kq::scan {

namespace {

using Json = nlohmann::ordered_json;

// Without the replace handler, dump() would throw on bytes that are not UTF-8. A newline inside a
// string is escaped, so a record stays one line.
std::string line(const Json& record) { return record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

std::string_view formatName(OutputFormat format) {
    switch (format) {
        case OutputFormat::kKq: return "kq";
        case OutputFormat::kCsv: return "csv";
        case OutputFormat::kJsonl: return "jsonl";
    }
    return "kq";
}

// Names that are not UTF-8 keep their bytes in base64 beside the readable text, as rows do.
void putBytes(Json& object, const std::string& key, std::string_view bytes) {
    object[key] = std::string(bytes);
    if (!text::isValidUtf8(bytes)) object[key + "_base64"] = base64(bytes);
}

}  // namespace

std::string utcTimeText(std::int64_t unixTime) {
    std::time_t time = static_cast<std::time_t>(unixTime);
    std::tm parts{};
    // Fails when the year does not fit in tm_year; the epoch keeps the field a well-formed time.
    if (::gmtime_r(&time, &parts) == nullptr) return "1970-01-01T00:00:00Z";
    // The longest result is 27 characters, a signed ten-digit year and 16 more, so it fits with
    // its NUL.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string scanRecord(const ScanOptions& options, std::string_view version, std::int64_t startedUnixTime) {
    Json scan = Json::object();
    scan["version"] = std::string(version);
    scan["started"] = utcTimeText(startedUnixTime);
    scan["format"] = std::string(formatName(options.format));
    Json paths = Json::array();
    Json pathBytes = Json::array();
    bool allUtf8 = true;
    for (const std::string& path : options.paths) {
        paths.push_back(path);
        pathBytes.push_back(base64(path));
        allUtf8 = allUtf8 && text::isValidUtf8(path);
    }
    scan["paths"] = std::move(paths);
    // Holds every path, not just the odd ones, so that index i here matches index i in "paths".
    if (!allUtf8) scan["paths_base64"] = std::move(pathBytes);
    if (options.filesFrom) putBytes(scan, "files_from", *options.filesFrom);
    // The options that shape the rows or choose the files; --jobs, --cache and the like do not.
    scan["follow"] = options.followLinks;
    scan["check"] = options.check;
    scan["png"] = options.png;
    scan["fast"] = options.fast;
    if (options.shard) scan["shard"] = Json{{"index", options.shard->index}, {"count", options.shard->count}};
    return line(Json{{"kqtagscan_scan", std::move(scan)}});
}

std::string textFrame(std::size_t bytes) { return line(Json{{"kqtagscan_text", bytes}}); }

std::string rowFrame(std::size_t bytes, std::string_view path) {
    Json frame = Json{{"kqtagscan_row", bytes}};
    putBytes(frame, "path", path);
    return line(frame);
}

std::string endRecord(const ScanSummary& summary, const WalkTotals& walk, std::optional<std::string_view> stoppedBy) {
    Json end = Json::object();
    end["files_seen"] = walk.filesSeen;
    end["files_read"] = summary.filesRead;
    end["rows"] = summary.rowsWritten;
    // Includes the walk's share: 3 from the summary and 2 from the walk give 5 here and 2 below.
    end["unreadable_files"] = summary.unreadableFiles + walk.unreadableFiles;
    end["unreadable_in_walk"] = walk.unreadableFiles;
    end["unreadable_directories"] = walk.unreadableDirectories;
    // An absent key means that no value was set, which differs from zero.
    if (summary.changedSinceOptimized) end["changed_since_optimized"] = *summary.changedSinceOptimized;
    // Last, so that whatever reads the totals finds them as before.
    end["complete"] = !stoppedBy.has_value();
    if (stoppedBy) end["stopped_by"] = std::string(*stoppedBy);
    return line(Json{{"kqtagscan_end", std::move(end)}});
}

}  // namespace kq::scan

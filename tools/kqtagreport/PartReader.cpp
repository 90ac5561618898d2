/*
 * Reads one part from a descriptor: a scan record, for kq and csv a framed header text, then the
 * rows and an end record. The constructor reads up to the first row, and each next() fills the
 * same row_ until the end record makes it return false. A JSON row is a line of its own; a kq or
 * csv row follows a frame line that gives its size in bytes. line_ and rows_ count what was read,
 * for the error messages and for the check against the end record. Faults in the content leave
 * through fail() as a PartError.
 */
#include "tools/kqtagreport/PartReader.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "tools/kqtagreport/PartError.h"

namespace kq::audit {

namespace {

using Json = nlohmann::json;

// These are matched against the first bytes of a line before its JSON is parsed, so the key must
// come first and without spaces.
constexpr std::string_view kScanKey = "{\"kqtagscan_scan\":";
constexpr std::string_view kEndKey = "{\"kqtagscan_end\":";
constexpr std::string_view kRowKey = "{\"kqtagscan_row\":";
constexpr std::string_view kTextKey = "{\"kqtagscan_text\":";
constexpr std::string_view kMetaHint = "not written by kqtagscan --meta (its first line is no kqtagscan_scan record)";

std::optional<Json> parseJson(const std::string& line) {
    // The false turns exceptions off: bad text gives a discarded value instead.
    Json value = Json::parse(line, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A member that must hold a whole number from 0 to 2^64-1. The parser keeps larger and negative
// numbers and fractions as other types, which a conversion would silently wrap or make undefined.
class NotACount : public std::exception {
public:
    explicit NotACount(std::string key) : key_(std::move(key)) {}
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

std::uint64_t countAt(const Json& object, const char* key) {
    // at() throws when the key is absent, which the callers report as a damaged record.
    const Json& value = object.at(key);
    if (!value.is_number_unsigned()) throw NotACount(key);
    return value.get<std::uint64_t>();
}

std::string notACountText(const char* record, const NotACount& fault) {
    return std::string("damaged ") + record + " record: \"" + fault.key() + "\" is not a whole number from 0 to 2^64-1";
}

std::uint64_t countLines(const std::string& bytes) {
    return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

}  // namespace

// Once this returns, the header has been read and checked, so PartMerger can compare headers
// before it asks for a row.
PartReader::PartReader(std::string name, int fd) : name_(std::move(name)), input_(fd) { readHeader(); }

void PartReader::fail(std::uint64_t line, const std::string& what) const { throw PartError(name_, line, what); }

void PartReader::readHeader() {
    ByteReader::Got got;
    try {
        got = input_.readLine(buffer_, kMaxLine);
    } catch (const std::system_error& error) {
        fail(1, error.code().message());
    }
    line_ = 1;
    if (got == ByteReader::Got::kEnd) fail(1, "empty, " + std::string(kMetaHint));
    // A cut or overlong first line gets the same message, since it does not show that kqtagscan
    // wrote the input.
    if (got != ByteReader::Got::kLine || !std::string_view(buffer_).starts_with(kScanKey))
        fail(1, std::string(kMetaHint));
    auto record = parseJson(buffer_);
    // is_object() is tested first, because operator[] with a key throws on a value of another
    // type.
    if (!record || !record->is_object() || !(*record)["kqtagscan_scan"].is_object())
        fail(1, "damaged kqtagscan_scan record");
    const Json& scan = (*record)["kqtagscan_scan"];
    // A fail() inside this block throws a PartError, which neither handler below catches, so its
    // own message survives.
    try {
        header_.version = scan.at("version").get<std::string>();
        header_.started = scan.at("started").get<std::string>();
        header_.formatName = scan.at("format").get<std::string>();
        if (header_.formatName == "kq") header_.format = PartFormat::kKq;
        else if (header_.formatName == "csv") header_.format = PartFormat::kCsv;
        else if (header_.formatName == "jsonl") header_.format = PartFormat::kJsonl;
        else fail(1, "unknown format \"" + header_.formatName + "\"");
        const Json& paths = scan.at("paths");
        auto bytes = scan.find("paths_base64");
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string path = paths.at(i).get<std::string>();
            // JSON strings cannot hold names that are not UTF-8, so the decoded bytes replace the
            // readable path when paths_base64 is there. If that list is shorter than paths, at()
            // throws and the record counts as damaged.
            if (bytes != scan.end() && !decodeBase64(bytes->at(i).get<std::string>(), path)) {
                fail(1, "damaged paths_base64");
            }
            header_.paths.push_back(std::move(path));
        }
        if (auto list = scan.find("files_from"); list != scan.end()) {
            header_.filesFrom = true;
            header_.filesFromName = list->get<std::string>();
        }
        header_.follow = scan.at("follow").get<bool>();
        header_.check = scan.at("check").get<bool>();
        header_.png = scan.at("png").get<bool>();
        header_.fast = scan.at("fast").get<bool>();
        if (auto shard = scan.find("shard"); shard != scan.end()) {
            header_.shardIndex = countAt(*shard, "index");
            header_.shardCount = countAt(*shard, "count");
            // PartMerger relies on each index being below the count to find a missing shard. Of 3
            // shards, index 2 is the last and 3 is refused.
            if (header_.shardCount == 0 || *header_.shardIndex >= header_.shardCount) fail(1, "impossible shard");
        }
    } catch (const Json::exception&) {
        fail(1, "damaged kqtagscan_scan record");
    } catch (const NotACount& fault) {
        fail(1, notACountText("kqtagscan_scan", fault));
    }
    // headerText_ stays empty here, so JSON parts agree on it when they are merged.
    if (header_.format == PartFormat::kJsonl) return;
    // The kq and csv header text comes framed, as the rows do.
    ByteReader::Got frame = input_.readLine(buffer_, kMaxLine);
    ++line_;
    if (frame != ByteReader::Got::kLine) fail(line_, "cut short before the header");
    if (!std::string_view(buffer_).starts_with(kTextKey)) fail(line_, "no kqtagscan_text frame before the header");
    auto text = parseJson(buffer_);
    // The prefix has shown the opening brace, so text that parses is an object and can be indexed
    // by key.
    if (!text || !(*text)["kqtagscan_text"].is_number_unsigned()) fail(line_, "damaged kqtagscan_text frame");
    std::uint64_t size = (*text)["kqtagscan_text"].get<std::uint64_t>();
    // The size is tested before the read, so a damaged number cannot ask for more than kMaxLine
    // bytes.
    if (size > kMaxLine || !input_.readBytes(size, headerText_)) fail(line_, "cut short inside the header");
    line_ += countLines(headerText_);
}

bool PartReader::next() {
    if (ended_) return false;
    try {
        return header_.format == PartFormat::kJsonl ? readJsonRow() : readFramedRow();
    } catch (const std::system_error& error) {
        // line_ counts the lines already read, so the failed read was on the one after.
        fail(line_ + 1, error.code().message());
    }
}

// The callers pass buffer_ itself, which readAfterEnd() overwrites, so `line` is parsed in full
// first and not used after that.
void PartReader::readEnd(const std::string& line) {
    auto record = parseJson(line);
    if (!record || !(*record)["kqtagscan_end"].is_object()) fail(line_, "damaged kqtagscan_end record");
    const Json& end = (*record)["kqtagscan_end"];
    try {
        end_.filesSeen = countAt(end, "files_seen");
        end_.filesRead = countAt(end, "files_read");
        end_.rows = countAt(end, "rows");
        end_.unreadableFiles = countAt(end, "unreadable_files");
        end_.unreadableInWalk = countAt(end, "unreadable_in_walk");
        end_.unreadableDirectories = countAt(end, "unreadable_directories");
        // Left unset when the key is absent, so that PartMerger can tell no count from a count of
        // 0.
        if (auto changed = end.find("changed_since_optimized"); changed != end.end()) {
            end_.changedSinceOptimized = countAt(end, "changed_since_optimized");
        }
        // Earlier versions wrote the record only after a finished walk, and no such key.
        if (auto complete = end.find("complete"); complete != end.end()) end_.complete = complete->get<bool>();
        if (auto signal = end.find("stopped_by"); signal != end.end()) end_.stoppedBy = signal->get<std::string>();
    } catch (const Json::exception&) {
        fail(line_, "damaged kqtagscan_end record");
    } catch (const NotACount& fault) {
        fail(line_, notACountText("kqtagscan_end", fault));
    }
    // A part that lost whole rows can still parse line by line; this count shows the loss.
    if (end_.rows != rows_) {
        fail(line_,
             "the end record counts " + std::to_string(end_.rows) + " rows, the part holds " + std::to_string(rows_));
    }
    ended_ = true;
    readAfterEnd();
    // Comes last, so that damage is reported before a mere stop. Without refuseIncomplete_ the
    // part ends normally and PartMerger lists it in stoppedParts().
    if (!end_.complete && refuseIncomplete_) fail(line_, "incomplete: " + stoppedText() + "; " + runAgainText());
}

std::string PartReader::stoppedText() const {
    // A shard's walk meets the files of every shard, so what it found is no count of its own files.
    return "the scan was stopped" + (end_.stoppedBy.empty() ? std::string() : " by " + end_.stoppedBy) +
           " after reading " + std::to_string(end_.filesRead) + (end_.filesRead == 1 ? " file" : " files") +
           " (its walk had found " + std::to_string(end_.filesSeen) + ")";
}

std::string PartReader::runAgainText() const {
    if (!header_.shardIndex) return "run it again";
    return "run shard " + std::to_string(*header_.shardIndex) + "/" + std::to_string(header_.shardCount) + " again";
}

void PartReader::readAfterEnd() {
    ByteReader::Got got = input_.readLine(buffer_, kMaxLine);
    // A cut or overlong line counts as text too; nothing but the end of the input passes.
    if (got != ByteReader::Got::kEnd) fail(line_ + 1, "text after the kqtagscan_end record");
}

bool PartReader::readJsonRow() {
    ByteReader::Got got = input_.readLine(buffer_, kMaxLine);
    ++line_;
    // fail() throws, so no case runs on into the next.
    switch (got) {
        case ByteReader::Got::kEnd: fail(line_, "cut short: no kqtagscan_end record");
        case ByteReader::Got::kLastLineCut: fail(line_, "cut short inside a line");
        case ByteReader::Got::kTooLong: fail(line_, "line longer than 16 MiB");
        case ByteReader::Got::kLine: break;
    }
    // Tested before the row parser, which refuses the nested object of an end record.
    if (std::string_view(buffer_).starts_with(kEndKey)) {
        readEnd(buffer_);
        return false;
    }
    if (!row_.fields.parse(buffer_)) fail(line_, "not a row: not a flat JSON object");
    const JsonField* path = row_.fields.find("path");
    if (path == nullptr || path->type != JsonField::Type::kString) fail(line_, "not a row: no \"path\"");
    const JsonField* bytes = row_.fields.find("path_base64");
    // path_base64 wins when it is present, because the readable path may not hold the exact bytes
    // of the name.
    if (bytes == nullptr) row_.path = path->text;
    else if (bytes->type != JsonField::Type::kString || !decodeBase64(bytes->text, row_.path)) {
        fail(line_, "not a row: damaged \"path_base64\"");
    }
    if (keepText_) {
        row_.text.assign(buffer_);
        // Puts back the line break that buffer_ lacks, so that the text is a whole line.
        row_.text += '\n';
    }
    row_.line = line_;
    // readEnd() compares this with the count in the end record.
    ++rows_;
    return true;
}

// A kq or csv row may hold line breaks, so it is read by size and not by line: the frame says how
// many bytes follow and which path they belong to.
bool PartReader::readFramedRow() {
    ByteReader::Got got = input_.readLine(buffer_, kMaxLine);
    ++line_;
    if (got == ByteReader::Got::kEnd) fail(line_, "cut short: no kqtagscan_end record");
    if (got != ByteReader::Got::kLine) fail(line_, "cut short inside a line");
    if (std::string_view(buffer_).starts_with(kEndKey)) {
        readEnd(buffer_);
        return false;
    }
    if (!std::string_view(buffer_).starts_with(kRowKey)) fail(line_, "not a row: no kqtagscan_row frame");
    if (!row_.fields.parse(buffer_)) fail(line_, "damaged kqtagscan_row frame");
    const JsonField* size = row_.fields.find("kqtagscan_row");
    const JsonField* path = row_.fields.find("path");
    // The null tests come before the pointers are used, and the sign is tested before the cast,
    // which would turn -1 into 2^64-1.
    if (size == nullptr || size->type != JsonField::Type::kInteger || size->integer < 0 ||
        static_cast<std::uint64_t>(size->integer) > kMaxLine || path == nullptr ||
        path->type != JsonField::Type::kString) {
        fail(line_, "damaged kqtagscan_row frame");
    }
    const JsonField* bytes = row_.fields.find("path_base64");
    if (bytes == nullptr) row_.path = path->text;
    else if (bytes->type != JsonField::Type::kString || !decodeBase64(bytes->text, row_.path)) {
        fail(line_, "damaged kqtagscan_row frame");
    }
    // The row is located by its frame's line, so this is set before the lines of the row itself
    // are added.
    row_.line = line_;
    if (!input_.readBytes(static_cast<std::size_t>(size->integer), row_.text)) fail(line_, "cut short inside a row");
    line_ += countLines(row_.text);
    ++rows_;
    return true;
}

}  // namespace kq::audit

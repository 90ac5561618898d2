#include "tools/kqtagreport/ScanTotals.h"

namespace kq::reportgen {

namespace {

bool isTrue(const JsonField* field) { return field != nullptr && field->type == JsonField::Type::kTrue; }

std::string textOf(const JsonField* field) {
    return field != nullptr && field->type == JsonField::Type::kString ? field->text : std::string();
}

}  // namespace

ScanTotals::ScanTotals(const ScanHeader& scan, unsigned depth, std::size_t limit)
    : scan_(scan), depth_(depth), limit_(limit) {}

std::string ScanTotals::folderOf(const PartRow& row, unsigned depth) const {
    const std::string& path = row.path;
    std::size_t lastSlash = path.rfind('/');
    std::string directory = lastSlash == std::string::npos ? "." : path.substr(0, lastSlash == 0 ? 1 : lastSlash);
    if (scan_.filesFrom || row.operand >= scan_.paths.size() || path == scan_.paths[row.operand]) return directory;
    const std::string& root = scan_.paths[row.operand];
    if (directory.size() <= root.size()) return root;
    // The root, then at most `depth` names below it.
    std::size_t at = root.size() + (root.ends_with('/') ? 0 : 1);
    for (unsigned level = 0; level < depth; ++level) {
        std::size_t slash = directory.find('/', at);
        if (slash == std::string::npos) return directory;
        at = slash + 1;
    }
    return directory.substr(0, at - 1);
}

void ScanTotals::count(std::map<std::string, FolderCounts>& table, std::string key, bool tagged, bool changed,
                       bool unreadable, std::uint64_t bytes) {
    auto found = table.find(key);
    if (found == table.end()) {
        if (table.size() >= kMaxFolders) key = kOtherFolders;
        found = table.try_emplace(std::move(key)).first;
    }
    FolderCounts& counts = found->second;
    ++counts.files;
    counts.tagged += tagged;
    counts.changed += changed;
    counts.unreadable += unreadable;
    counts.bytes += bytes;
}

void ScanTotals::note(AttentionList& list, const std::string& path, std::string detail) const {
    ++list.total;
    if (list.shown.size() < limit_) list.shown.push_back({path, std::move(detail)});
}

void ScanTotals::add(const PartRow& row) {
    const FlatJsonParser& fields = row.fields;
    ++rows;
    bool isTagged = isTrue(fields.find("optimized"));
    const JsonField* status = fields.find("status");
    if (status != nullptr) statusSeen = true;
    bool isUnreadable =
        !isTagged && status != nullptr && status->type == JsonField::Type::kString && status->text == "unreadable";
    bool isChanged = isTrue(fields.find("changed_since_optimized"));
    bool disagree = isTrue(fields.find("copies_disagree"));
    std::uint64_t size = 0;
    if (const JsonField* current = fields.find("current_size");
        current != nullptr && current->type == JsonField::Type::kInteger && current->integer > 0) {
        size = static_cast<std::uint64_t>(current->integer);
    }
    tagged += isTagged;
    unreadable += isUnreadable;
    changed += isChanged;
    copiesDisagree += disagree;
    bytes += size;

    std::string kind = textOf(fields.find("kind"));
    auto kindEntry = kinds.find(kind);
    if (kindEntry == kinds.end()) kindEntry = kinds.try_emplace(kinds.size() < kMaxKinds ? kind : "other").first;
    ++kindEntry->second.files;
    kindEntry->second.tagged += isTagged;
    kindEntry->second.unreadable += isUnreadable;

    if (isTagged) {
        std::string version = textOf(fields.find("version"));
        if (!version.empty()) {
            auto found = versions.find(version);
            if (found != versions.end()) ++found->second;
            else if (versions.size() < kMaxVersions) versions.emplace(std::move(version), 1);
            else ++otherVersions;
        }
    }

    count(folders, folderOf(row, depth_), isTagged, isChanged, isUnreadable, size);
    count(topFolders, folderOf(row, 1), isTagged, isChanged, isUnreadable, size);

    if (isChanged) {
        auto last = fields.find("last_optimized_size");
        std::string detail = last != nullptr && last->type == JsonField::Type::kInteger
                                 ? std::to_string(last->integer) + " → " + std::to_string(size) + " bytes"
                                 : std::string();
        note(changedFiles, row.path, std::move(detail));
    }
    if (disagree) note(disagreeingFiles, row.path, textOf(fields.find("version")));
    if (isUnreadable) note(unreadableFiles, row.path, textOf(fields.find("reason")));
}

}  // namespace kq::reportgen

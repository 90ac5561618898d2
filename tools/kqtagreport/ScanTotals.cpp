/*
 * Reduces a scan's rows to the counters, capped tables and attention lists that a report shows.
 * Each row goes through add, which sends directory records to addFolderRecord and counts the
 * others as files. Both paths place a row in two folder tables, one cut at the chosen depth and
 * one at the first level, using folderOf for the name and entry for the capped lookup. Rows of one
 * directory tend to come together, so add remembers the last directory's two table entries and
 * repeats the lookup only when the directory or operand changes.
 */
#include "tools/kqtagreport/ScanTotals.h"

#include <cstdint>
#include <optional>

namespace kq::audit {

namespace {

bool isTrue(const JsonField* field) { return field != nullptr && field->type == JsonField::Type::kTrue; }

std::string_view textOf(const JsonField* field) {
    return field != nullptr && field->type == JsonField::Type::kString ? std::string_view(field->text)
                                                                       : std::string_view();
}

}  // namespace

ScanTotals::ScanTotals(const ScanHeader& scan, unsigned depth, std::size_t limit)
    : scan_(scan), depth_(depth), limit_(limit) {}

// Gives the folder that a row is counted under: its directory, cut to at most `depth` names below
// the operand it was found through. With operand /srv and depth 2, /srv/a/b/c/x.png has the
// directory /srv/a/b/c; the loop steps past a and b, and the result is /srv/a/b.
std::string ScanTotals::folderOf(const PartRow& row, unsigned depth) const {
    const std::string& path = row.path;
    std::size_t lastSlash = path.rfind('/');
    std::string directory = lastSlash == std::string::npos ? "." : path.substr(0, lastSlash == 0 ? 1 : lastSlash);
    // No operand to cut at: the paths came from a list, the index is out of range, or the operand
    // is the file itself. The directory is then used whole.
    if (scan_.filesFrom || row.operand >= scan_.paths.size() || path == scan_.paths[row.operand]) return directory;
    const std::string& root = scan_.paths[row.operand];
    // Covers an operand with a closing slash: for /srv/ and /srv/x.png the directory /srv is
    // shorter than the operand, and the row still counts under /srv/.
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

// The total grows even when the list is full, so a reader can tell how many entries were left out.
void ScanTotals::note(AttentionList& list, const std::string& path, std::string detail, bool folder) const {
    ++list.total;
    if (list.shown.size() < limit_) list.shown.push_back({path, std::move(detail), folder});
}

namespace {

// The members a row's counts come from, found in one pass over its fields.
struct RowView {
    const JsonField* kind = nullptr;
    const JsonField* optimized = nullptr;
    const JsonField* version = nullptr;
    const JsonField* lastSize = nullptr;
    const JsonField* currentSize = nullptr;
    const JsonField* size = nullptr;
    const JsonField* changed = nullptr;
    const JsonField* disagree = nullptr;
    const JsonField* status = nullptr;
    const JsonField* reason = nullptr;
};

RowView viewOf(const FlatJsonParser& fields) {
    RowView view;
    for (std::size_t i = 0; i < fields.count(); ++i) {
        const JsonField& field = fields[i];
        const std::string_view key = field.key;
        const JsonField** slot = nullptr;
        if (key == "kind") slot = &view.kind;
        else if (key == "optimized") slot = &view.optimized;
        else if (key == "version") slot = &view.version;
        else if (key == "last_optimized_size") slot = &view.lastSize;
        else if (key == "current_size") slot = &view.currentSize;
        else if (key == "size") slot = &view.size;
        else if (key == "changed_since_optimized") slot = &view.changed;
        else if (key == "copies_disagree") slot = &view.disagree;
        else if (key == "status") slot = &view.status;
        else if (key == "reason") slot = &view.reason;
        // The first of a repeated key wins; later ones are ignored.
        if (slot != nullptr && *slot == nullptr) *slot = &field;
    }
    return view;
}

// A size as a row gives it: a whole number of bytes, nothing else.
std::optional<std::uint64_t> bytesOf(const JsonField* field) {
    if (field == nullptr || field->type != JsonField::Type::kInteger || field->integer < 0) return std::nullopt;
    return static_cast<std::uint64_t>(field->integer);
}

// Sums of sizes that hostile rows could drive past 2^64 stop there.
void addBytes(std::uint64_t& sum, std::uint64_t bytes) { sum = bytes > UINT64_MAX - sum ? UINT64_MAX : sum + bytes; }

}  // namespace

// Once the table holds kMaxFolders names, a new name is counted under kOtherFolders, while names
// already present keep their own entry. A table thus ends with at most 20001 entries.
FolderCounts& ScanTotals::entry(std::map<std::string, FolderCounts>& table, std::string key) {
    auto found = table.find(key);
    if (found == table.end()) {
        if (table.size() >= kMaxFolders) key = kOtherFolders;
        found = table.try_emplace(std::move(key)).first;
    }
    return found->second;
}

// Leaves `rows` and `unreadable` alone, so unreadableFiles.total is the sum of `unreadable` and
// unreadableFolders, and the files in either folder table add up to `rows` plus unreadableFolders.
void ScanTotals::addFolderRecord(const PartRow& row, const JsonField* status, const JsonField* reason) {
    if (textOf(status) != "unreadable") return;
    ++unreadableFolders;
    note(unreadableFiles, row.path, std::string(textOf(reason)), true);
    // Counted where it lies, as a file is, so that the folder tables' Unreadable column adds up
    // to the page's total; it has no size. The map entries stay put, so the last row's folders
    // are still the ones they point to.
    for (FolderCounts* counts : {&entry(folders, folderOf(row, depth_)), &entry(topFolders, folderOf(row, 1))}) {
        ++counts->files;
        ++counts->unreadable;
    }
}

void ScanTotals::add(const PartRow& row) {
    RowView view = viewOf(row.fields);
    if (textOf(view.kind) == "directory") {
        addFolderRecord(row, view.status, view.reason);
        return;
    }
    ++rows;
    bool isTagged = isTrue(view.optimized);
    if (view.status != nullptr) statusSeen = true;
    // A tagged row is not counted as unreadable whatever its status says, so the two counts never
    // overlap.
    bool isUnreadable = !isTagged && view.status != nullptr && view.status->type == JsonField::Type::kString &&
                        view.status->text == "unreadable";
    bool isChanged = isTrue(view.changed);
    bool disagree = isTrue(view.disagree);
    // Rows of earlier versions give a size only as the current size of a tagged file.
    std::optional<std::uint64_t> knownSize = view.size != nullptr ? bytesOf(view.size) : bytesOf(view.currentSize);
    // An unknown size adds nothing to the bytes and is left out of sizedRows. A `size` member that
    // is present but not a whole number counts as unknown, without falling back to current_size.
    std::uint64_t size = knownSize.value_or(0);
    sizedRows += knownSize.has_value();
    tagged += isTagged;
    unreadable += isUnreadable;
    changed += isChanged;
    copiesDisagree += disagree;
    addBytes(bytes, size);

    std::string_view kind = view.kind != nullptr && view.kind->type == JsonField::Type::kString
                                ? std::string_view(view.kind->text)
                                : std::string_view();
    auto kindEntry = kinds.find(kind);
    if (kindEntry == kinds.end()) {
        // After kMaxKinds names, new kinds share "other"; try_emplace returns that entry if it
        // already exists.
        kindEntry = kinds.try_emplace(kinds.size() < kMaxKinds ? std::string(kind) : std::string("other")).first;
    }
    ++kindEntry->second.files;
    kindEntry->second.tagged += isTagged;
    kindEntry->second.unreadable += isUnreadable;

    if (isTagged) {
        std::string_view version = textOf(view.version);
        // A tagged file without version text enters neither `versions` nor otherVersions, so
        // together they can come to less than `tagged`.
        if (!version.empty()) {
            auto found = versions.find(version);
            if (found != versions.end()) ++found->second;
            else if (versions.size() < kMaxVersions) versions.emplace(std::string(version), 1);
            else ++otherVersions;
        }
    }

    // Rows come in walk order, so most follow a row of the same directory.
    std::string_view directory(row.path);
    // Without a slash rfind gives npos, and the whole path serves as the directory to compare.
    directory = directory.substr(0, std::min(directory.size(), directory.rfind('/')));
    // The operand matters as well as the directory: at depth 1, /srv/a/b counts under /srv/a when
    // found through /srv, but under /srv/a/b when found through /srv/a. The pointers stay valid
    // because map insertions do not move entries; erasing one would break this.
    if (lastFolder_ == nullptr || lastOperand_ != row.operand || directory != lastDirectory_) {
        lastFolder_ = &entry(folders, folderOf(row, depth_));
        lastTopFolder_ = &entry(topFolders, folderOf(row, 1));
        lastDirectory_.assign(directory);
        lastOperand_ = row.operand;
    }
    for (FolderCounts* counts : {lastFolder_, lastTopFolder_}) {
        ++counts->files;
        counts->tagged += isTagged;
        counts->changed += isChanged;
        counts->unreadable += isUnreadable;
        addBytes(counts->bytes, size);
    }

    // The lists are independent, so one file can be noted in more than one. The detail reads like
    // "1200 → 1500 bytes", and is empty when the last size is not an integer.
    if (isChanged) {
        std::string detail = view.lastSize != nullptr && view.lastSize->type == JsonField::Type::kInteger
                                 ? std::to_string(view.lastSize->integer) + " → " + std::to_string(size) + " bytes"
                                 : std::string();
        note(changedFiles, row.path, std::move(detail));
    }
    if (disagree) note(disagreeingFiles, row.path, std::string(textOf(view.version)));
    if (isUnreadable) note(unreadableFiles, row.path, std::string(textOf(view.reason)));
}

}  // namespace kq::audit

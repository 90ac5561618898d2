#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/kqtagreport/PartReader.h"

namespace kq::audit {

struct KindCounts {
    std::uint64_t files = 0;
    std::uint64_t tagged = 0;
    std::uint64_t unreadable = 0;
};

struct FolderCounts {
    std::uint64_t files = 0;
    std::uint64_t tagged = 0;
    std::uint64_t changed = 0;
    std::uint64_t unreadable = 0;
    std::uint64_t bytes = 0;
};

// Files that need a look: the first `limit` in walk order, and how many there were in all.
struct AttentionList {
    struct Entry {
        std::string path;
        std::string detail;
        bool folder = false;  // a folder the scan could not read, not a file
    };
    std::vector<Entry> shown;
    std::uint64_t total = 0;
};

// Everything the page shows, gathered row by row in bounded memory: counters, tables capped in
// size (a hostile tree could otherwise grow them without end) and lists cut at a limit.
class ScanTotals {
public:
    static constexpr std::size_t kMaxFolders = 20000;
    static constexpr std::size_t kMaxVersions = 256;
    static constexpr std::size_t kMaxKinds = 32;
    static constexpr const char* kOtherFolders = "(other folders)";

    ScanTotals(const ScanHeader& scan, unsigned depth, std::size_t limit);

    // One JSON lines record, a file's row or a folder's; `operand` as the merge placed it.
    void add(const PartRow& row);

    std::uint64_t rows = 0;       // of files; folder records are counted apart
    std::uint64_t sizedRows = 0;  // rows that give the file's size (older scans: tagged files only)
    std::uint64_t unreadableFolders = 0;
    std::uint64_t tagged = 0;
    std::uint64_t unreadable = 0;  // rows whose status says so
    bool statusSeen = false;       // rows carry a status; older scans do not
    std::uint64_t changed = 0;
    std::uint64_t copiesDisagree = 0;
    std::uint64_t bytes = 0;
    std::map<std::string, KindCounts, std::less<>> kinds;
    std::map<std::string, std::uint64_t, std::less<>> versions;  // tagged files by version text
    std::uint64_t otherVersions = 0;
    std::map<std::string, FolderCounts> folders;     // to the chosen depth
    std::map<std::string, FolderCounts> topFolders;  // first level below each operand
    AttentionList changedFiles;
    AttentionList disagreeingFiles;
    AttentionList unreadableFiles;  // and the unreadable folders, in walk order with them

private:
    std::string folderOf(const PartRow& row, unsigned depth) const;
    static FolderCounts& entry(std::map<std::string, FolderCounts>& table, std::string key);
    void note(AttentionList& list, const std::string& path, std::string detail, bool folder = false) const;
    void addFolderRecord(const PartRow& row, const JsonField* status, const JsonField* reason);

    const ScanHeader& scan_;
    unsigned depth_;
    std::size_t limit_;
    // The folders of the last row's directory; map entries stay where they are.
    std::string lastDirectory_;
    std::size_t lastOperand_ = 0;
    FolderCounts* lastFolder_ = nullptr;
    FolderCounts* lastTopFolder_ = nullptr;
};

}  // namespace kq::audit

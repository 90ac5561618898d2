#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/WalkRoot.h"
#include "tools/kqtagscan/ErrorReporter.h"
#include "tools/kqtagscan/WalkedOperands.h"

namespace kq::scan {

// Finds the regular files under the paths it is given, in a fixed order: each directory's entries
// sorted by the bytes of their names, a directory's contents where the directory sorts. Symbolic
// links met inside a tree are passed over unless links are followed, also where one replaces a
// folder of the tree during the walk; followed, only the links the caller owns are (another
// user's is noted and passed over). Paths given to it directly are always followed.
// Directories, FIFOs, devices and sockets are never handed out. A path given twice, or lying
// inside one given before, is walked once.
class TreeWalker {
public:
    struct Counts {
        std::uint64_t filesSeen = 0;
        std::uint64_t unreadableFiles = 0;
        std::uint64_t unreadableDirectories = 0;
    };

    // Gets each regular file's path as the walk spells it, whether a link may lie on its last
    // step, and the folder it is to be opened below, which applies the walk's rule for links
    // (null for a file named directly); returns false to end the walk.
    using FileSink =
        std::function<bool(const std::string& path, bool viaLink, const std::shared_ptr<const WalkRoot>& root)>;

    // Gets each folder that could not be read where the walk meets it, with the error number;
    // returns false to end the walk.
    using FolderSink = std::function<bool(const std::string& path, int error)>;

    // With listingThreads, that many threads read the listings of directories ahead of the walk.
    TreeWalker(bool followLinks, ErrorReporter& errors, FileSink sink, unsigned listingThreads = 0);
    ~TreeWalker();
    TreeWalker(const TreeWalker&) = delete;
    TreeWalker& operator=(const TreeWalker&) = delete;

    // A command-line path: a file, or a directory walked recursively. False once the sink ended
    // the walk.
    bool walk(const std::string& path);
    // The command-line paths, before the first is walked: one that a walk meets on its way is not
    // walked again.
    void expectOperands(const std::vector<std::string>& paths) { operands_.expect(paths); }
    // A path from a list of files: regular files only, directories are not entered. A file the
    // list named before (the same device and inode, by any name) is noted and not handed out again.
    bool visitListed(const std::string& path);

    const Counts& counts() const { return counts_; }
    // Without one, an unreadable folder is said on standard error and counted only.
    void onUnreadableFolder(FolderSink sink) { folderSink_ = std::move(sink); }

private:
    bool walkDirectory(const std::string& path);
    // Says and counts a folder that could not be read; false once the walk is to end.
    bool unreadableFolder(const std::string& path, int error);

    class ListingPool;
    class DirectoryWalk;

    bool followLinks_;
    ErrorReporter& errors_;
    FileSink sink_;
    FolderSink folderSink_;
    Counts counts_;
    WalkedOperands operands_;
    struct FileIdHash {
        std::size_t operator()(const WalkedOperands::FileId& id) const noexcept {
            return std::hash<std::uint64_t>()(id.first) * 31 + std::hash<std::uint64_t>()(id.second);
        }
    };
    std::unordered_map<WalkedOperands::FileId, std::string, FileIdHash> listed_;  // by the name first listed
    std::unique_ptr<ListingPool> pool_;
};

}  // namespace kq::scan

#include "tools/kqtagscan/TreeWalker.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "common/WalkRoot.h"
#include "tools/kqtagscan/DirectoryReader.h"

namespace kq::scan {

namespace {

// A directory listing read ahead of the walk by the pool; the walk waits for it when it gets there.
struct PendingListing {
    std::string path;
    std::shared_ptr<const WalkRoot> root;
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    Listing listing;
};

// One open level of the walk: its listing is read whole and the directory closed at once, so the
// depth of a tree never costs file descriptors.
struct Level {
    std::string path;
    std::vector<Entry> entries;
    std::size_t next = 0;
    FileId id;
    // Listings of the entries that are directories, requested ahead; null where none was.
    std::vector<std::shared_ptr<PendingListing>> ahead;
};

std::string joined(const std::string& directory, const std::string& name) {
    if (!directory.empty() && directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

}  // namespace

// Threads that read the listings of directories the walk will enter next, so that on a large
// tree the walk does not wait for the file system one directory at a time. The walk still takes
// every listing in its own order and reports what went wrong where it meets it.
class TreeWalker::ListingPool {
public:
    ListingPool(unsigned threads, bool followLinks) : followLinks_(followLinks) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
    }
    ~ListingPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    ListingPool(const ListingPool&) = delete;
    ListingPool& operator=(const ListingPool&) = delete;

    // Null when enough listings are already waiting to be taken: the walk reads that one itself.
    std::shared_ptr<PendingListing> request(const std::string& path, const std::shared_ptr<const WalkRoot>& root) {
        std::lock_guard lock(mutex_);
        if (outstanding_ >= kMaxOutstanding) return nullptr;
        auto pending = std::make_shared<PendingListing>();
        pending->path = path;
        pending->root = root;
        queue_.push_back(pending);
        ++outstanding_;
        wake_.notify_one();
        return pending;
    }

    Listing take(PendingListing& pending) {
        {
            std::unique_lock lock(pending.mutex);
            pending.ready.wait(lock, [&] { return pending.done; });
        }
        std::lock_guard lock(mutex_);
        --outstanding_;
        return std::move(pending.listing);
    }

    // A listing requested but not taken (the walk ended first, or passed it by).
    void drop() {
        std::lock_guard lock(mutex_);
        --outstanding_;
    }

private:
    // Listings requested and not yet taken, each of at most kMaxEntries names, so that what is read
    // ahead stays within a few tens of megabytes however large the directories are.
    static constexpr std::size_t kMaxOutstanding = 32;
    static constexpr std::size_t kMaxEntries = 16384;

    void run() {
        for (;;) {
            std::shared_ptr<PendingListing> pending;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                pending = std::move(queue_.front());
                queue_.pop_front();
            }
            Listing listing;
            try {
                listing = readListing(pending->path, followLinks_, pending->root.get(), kMaxEntries);
            } catch (...) {
                listing = Listing();
                listing.error = ENOMEM;
            }
            {
                std::lock_guard lock(pending->mutex);
                pending->listing = std::move(listing);
                pending->done = true;
            }
            pending->ready.notify_one();
        }
    }

    const bool followLinks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<PendingListing>> queue_;
    std::size_t outstanding_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

TreeWalker::TreeWalker(bool followLinks, ErrorReporter& errors, FileSink sink, unsigned listingThreads)
    : followLinks_(followLinks), errors_(errors), sink_(std::move(sink)), operands_(followLinks) {
    if (listingThreads > 0) pool_ = std::make_unique<ListingPool>(listingThreads, followLinks);
}

TreeWalker::~TreeWalker() = default;

bool TreeWalker::walk(const std::string& path) {
    NodeLook look;
    if (lookNamed(path, look) != 0) {
        errors_.fail(path, errnoText(errno));
        ++counts_.unreadableFiles;
        return true;
    }
    if (look.type != EntryType::kDirectory && look.type != EntryType::kFile) return true;
    if (const std::string* earlier = operands_.coveredOrAdd(path, look)) {
        errors_.note(path, "already scanned as part of " + *earlier);
        return true;
    }
    if (look.type == EntryType::kDirectory) return walkDirectory(path);
    ++counts_.filesSeen;
    return sink_(path, true, nullptr);
}

bool TreeWalker::unreadableFolder(const std::string& path, int error) {
    errors_.fail(path, errnoText(error));
    ++counts_.unreadableDirectories;
    return !folderSink_ || folderSink_(path, error);
}

bool TreeWalker::visitListed(const std::string& path) {
    NodeLook look;
    if (lookNamed(path, look) != 0) {
        errors_.fail(path, errnoText(errno));
        ++counts_.unreadableFiles;
        return true;
    }
    if (look.type != EntryType::kFile) return true;
    auto [earlier, first] = listed_.try_emplace(look.id, path);
    if (!first) {
        errors_.note(path, "already scanned as " + earlier->second);
        return true;
    }
    ++counts_.filesSeen;
    return sink_(path, true, nullptr);
}

// One named folder's walk. An explicit stack: a hostile tree may be deeper than the thread's stack
// allows. Each step returns false once the walk is to end.
class TreeWalker::DirectoryWalk {
public:
    DirectoryWalk(TreeWalker& walker, const std::string& root, std::shared_ptr<const WalkRoot> below)
        : walker_(walker), root_(root), below_(std::move(below)) {}
    // Listings requested ahead and never taken are given back when the walk ends early.
    ~DirectoryWalk() {
        if (!walker_.pool_) return;
        for (Level& level : stack_) {
            for (auto& pending : level.ahead) {
                if (pending) walker_.pool_->drop();
            }
        }
    }
    DirectoryWalk(const DirectoryWalk&) = delete;
    DirectoryWalk& operator=(const DirectoryWalk&) = delete;

    bool run() {
        if (!enter(root_, true, nullptr)) return false;
        while (!stack_.empty()) {
            Level& level = stack_.back();
            if (level.next == level.entries.size()) {
                ancestors_.erase(level.id);
                stack_.pop_back();
            } else if (!visitNext(level)) {
                return false;
            }
        }
        return true;
    }

private:
    // Takes the next entry of the deepest level: a folder is entered, a file handed out.
    bool visitNext(Level& level);
    // Lists a folder and puts it on the stack; null `ahead` where its listing was not requested.
    bool enter(const std::string& path, bool mayFollow, PendingListing* ahead);
    Listing list(const std::string& path, bool mayFollow, PendingListing* ahead);
    bool unlisted(const std::string& path, int error, bool top);
    void push(const std::string& path, Listing&& listing);
    void requestAhead(Level& level);
    // What a link or an entry of unknown type is; false when it is passed over.
    bool lookThrough(const std::string& path, EntryType& type);
    bool handOut(const Level& level, const Entry& entry, const std::string& path, bool viaLink);

    TreeWalker& walker_;
    const std::string& root_;
    const std::shared_ptr<const WalkRoot> below_;
    std::vector<Level> stack_;
    std::set<FileId> ancestors_;
};

bool TreeWalker::DirectoryWalk::visitNext(Level& level) {
    std::size_t index = level.next++;
    const Entry& entry = level.entries[index];
    std::shared_ptr<PendingListing> ahead = index < level.ahead.size() ? std::move(level.ahead[index]) : nullptr;
    std::string path = joined(level.path, entry.name);
    EntryType type = entry.type;
    bool viaLink = false;
    if (type == EntryType::kLink && !walker_.followLinks_) return true;
    if (type == EntryType::kLink || type == EntryType::kUnknown) {
        if (!lookThrough(path, type)) return true;
        viaLink = walker_.followLinks_;
    }
    if (type == EntryType::kDirectory) return enter(path, false, ahead.get());  // `level` may dangle from here on
    if (type == EntryType::kFile) return handOut(level, entry, path, viaLink);
    return true;
}

bool TreeWalker::DirectoryWalk::enter(const std::string& path, bool mayFollow, PendingListing* ahead) {
    Listing listing = list(path, mayFollow, ahead);
    bool top = stack_.empty();
    if (listing.error != 0) return unlisted(path, listing.error, top);
    if (ancestors_.count(listing.id) != 0) {
        walker_.errors_.note(path, "directory cycle, not entered");
        return true;
    }
    // An earlier operand: its files came where it was walked.
    if (!top && walker_.operands_.isFolder(listing.id)) return true;
    walker_.operands_.metFolder(listing.id, root_);
    push(path, std::move(listing));
    return true;
}

// The listing read ahead, or one read here where none was or it was cut short.
Listing TreeWalker::DirectoryWalk::list(const std::string& path, bool mayFollow, PendingListing* ahead) {
    Listing listing;
    if (ahead) listing = walker_.pool_->take(*ahead);
    if (!ahead || listing.tooLarge) listing = readListing(path, mayFollow, mayFollow ? nullptr : below_.get());
    return listing;
}

// A folder that could not be listed. An earlier operand that could not be read was said when it
// was walked; a later one that this is need not be said again.
bool TreeWalker::DirectoryWalk::unlisted(const std::string& path, int error, bool top) {
    NodeLook look;
    if (!top && lookBelow(*below_, path, look) == 0 && look.type == EntryType::kDirectory) {
        if (walker_.operands_.isFolder(look.id)) return true;
        walker_.operands_.metFolder(look.id, root_);
    }
    return walker_.unreadableFolder(path, error);
}

void TreeWalker::DirectoryWalk::push(const std::string& path, Listing&& listing) {
    Level level;
    level.path = path;
    level.entries = std::move(listing.entries);
    level.id = listing.id;
    requestAhead(level);
    ancestors_.insert(level.id);
    stack_.push_back(std::move(level));
}

// The listings of the level's folders, in their order, until the pool has enough waiting.
void TreeWalker::DirectoryWalk::requestAhead(Level& level) {
    if (!walker_.pool_) return;
    level.ahead.resize(level.entries.size());
    for (std::size_t i = 0; i < level.entries.size(); ++i) {
        if (level.entries[i].type != EntryType::kDirectory) continue;
        level.ahead[i] = walker_.pool_->request(joined(level.path, level.entries[i].name), below_);
        if (!level.ahead[i]) break;
    }
}

bool TreeWalker::DirectoryWalk::lookThrough(const std::string& path, EntryType& type) {
    NodeLook look;
    const char* refusal = TrustedPath::kOthersLinkRefusal;
    int result = lookBelow(*below_, path, look, &refusal);
    if (result != 0 && errno == EPERM && walker_.followLinks_) {
        // A link of another user's, or one another user could have renamed here, could lead a run
        // as root to root's own files.
        walker_.errors_.note(path, refusal);
        return false;
    }
    if (result != 0) {
        // Gone since the listing, or a dangling link: nothing to read either way.
        if (errno != ENOENT) {
            walker_.errors_.fail(path, errnoText(errno));
            ++walker_.counts_.unreadableFiles;
        }
        return false;
    }
    type = look.type;
    return true;
}

bool TreeWalker::DirectoryWalk::handOut(const Level& level, const Entry& entry, const std::string& path, bool viaLink) {
    if (walker_.operands_.isFile(level.id, entry.name)) return true;  // an earlier operand
    walker_.operands_.metFile(level.id, entry.name, root_);
    ++walker_.counts_.filesSeen;
    return walker_.sink_(path, viaLink, below_);
}

bool TreeWalker::walkDirectory(const std::string& root) {
    // Everything below the named folder is reached from it alone, through no link (or, following
    // links, through the caller's own links only).
    std::shared_ptr<const WalkRoot> below =
        WalkRoot::open(root, followLinks_ ? LinkTrust::kCallersOwn : LinkTrust::kNone);
    if (!below) return unreadableFolder(root, errno);
    return DirectoryWalk(*this, root, std::move(below)).run();
}

}  // namespace kq::scan

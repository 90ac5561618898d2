#include "tools/kqtagscan/Scanner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "common/Failure.h"
#include "common/InputFile.h"
#include "common/PathText.h"
#include "common/StopSignals.h"
#include "common/TempFile.h"
#include "common/WalkRoot.h"
#include "filetag/XmlPlatform.h"
#include "image/DecoderTable.h"
#include "image/ImageWarnings.h"
#include "image/PixelBudget.h"
#include "report/FileTagReader.h"
#include "report/ReportColumns.h"
#include "shard/ShardFilter.h"
#include "tools/kqtagscan/ErrorReporter.h"
#include "tools/kqtagscan/ListInput.h"
#include "tools/kqtagscan/OutputSink.h"
#include "tools/kqtagscan/PartRecords.h"
#include "tools/kqtagscan/ProgressMeter.h"
#include "tools/kqtagscan/ReorderWindow.h"
#include "tools/kqtagscan/RowCache.h"
#include "tools/kqtagscan/RowFormatter.h"
#include "tools/kqtagscan/ScanKind.h"
#include "tools/kqtagscan/ScanPlatform.h"
#include "tools/kqtagscan/ScanSummary.h"
#include "tools/kqtagscan/TagCheck.h"
#include "tools/kqtagscan/TreeWalker.h"

namespace kq::scan {

namespace {

struct ScanJob {
    std::string path;
    bool viaLink = false;
    kinds::ExtensionKind kind = kinds::ExtensionKind::kUnknown;
    // The walk's top folder, for a walk that follows no links: the file is reached from it alone.
    std::shared_ptr<const WalkRoot> root;
    // Set for a folder that could not be read: the job is its record, in walk order with the rows.
    std::optional<ReadFailure> folderFailure;
};

// stat or lstat of a job's file as the walk reaches it, with the cache's stamp of it when asked.
int look(const ScanJob& job, struct stat& info, FileStamp* stamp = nullptr) {
    return lookAtFile(job.root.get(), job.path, job.viaLink, info, stamp);
}

struct ScanResult {
    std::string text;
    kinds::ExtensionKind kind = kinds::ExtensionKind::kUnknown;
    bool rowWritten = false;
    bool tagged = false;
    bool unreadable = false;
    ReadFailure failure = ReadFailure::kNone;  // why, when unreadable
    bool changedSinceOptimized = false;
    std::string version;
    std::optional<FileStamp> storeAs;  // set when the row may go into the cache, with `kept`
    std::optional<CachedRow> kept;
    bool fromCache = false;
    bool folder = false;  // the record of an unreadable folder, no file's row
    std::string path;
};

using Window = ReorderWindow<ScanJob, ScanResult>;

// A worker's image library warnings, held while one file is read and then said with its path,
// each once, through the reporter, which keeps them off the progress line.
class FileWarnings final : public image::ImageWarningSink {
public:
    void warn(std::string_view message) override {
        std::string text(message);
        if (std::find(messages_.begin(), messages_.end(), text) == messages_.end())
            messages_.push_back(std::move(text));
    }
    void sayFor(const std::string& path, ErrorReporter& errors) {
        for (const std::string& message : messages_) errors.note(path, message);
        messages_.clear();
    }

private:
    std::vector<std::string> messages_;
};

ScanResult folderResult(const ScanJob& job, const ScanOptions& options) {
    ScanResult result;
    result.folder = true;
    result.path = job.path;
    result.text = folderRecord(options.format, job.path, *job.folderFailure, options.check);
    result.rowWritten = !result.text.empty();
    return result;
}

// Why a folder could not be read, in the words of a file's reason. Without links followed, a
// folder that meets a link on the way was swapped for one since it was listed; a path past the
// system's limit is past ours.
ReadFailure folderFailureOfErrno(int error) {
    if (error == ELOOP) return ReadFailure::kVanished;
    if (error == ENAMETOOLONG) return ReadFailure::kTooLarge;
    ReadFailure failure = readFailureOfErrno(error);
    return failure == ReadFailure::kNone ? ReadFailure::kDamaged : failure;
}

// The row in the run's format, and what the summary counts of it, from the row's values: the reader's, or those a
// cached row's fields give.
void formRow(ScanResult& result, const ScanOptions& options, const std::map<int, std::string>& values, RowState state,
             const TagCheck& check) {
    result.text = formatRow(options.format, result.path, result.kind, values, report::joinRow(values), state);
    result.rowWritten = !result.text.empty();
    if (options.check && result.rowWritten) {
        result.text = withCheckFields(options.format, std::move(result.text), check);
        result.changedSinceOptimized = check.changedSinceOptimized.value_or(false);
    }
    result.tagged = state.status == report::TagStatus::kTagged;
    auto version = values.find(report::kVersion);
    if (result.tagged && version != values.end() && version->second != report::kErrorValue) {
        result.version = version->second;
    }
}

// `size` is the file's, which the row was stored under.
ScanResult fromCache(const ScanJob& job, const ScanOptions& options, const CachedRow& row, std::uint64_t size) {
    ScanResult result;
    result.kind = job.kind;
    result.path = job.path;
    result.fromCache = true;
    // Only rows of files that were read whole are kept, so the flag alone tells tagged from untagged.
    RowState state{row.fields.optimized ? report::TagStatus::kTagged : report::TagStatus::kUntagged, ReadFailure::kNone,
                   size};
    formRow(result, options, row.fields.values(job.path), state, row.check);
    return result;
}

void storeInCache(RowCache& cache, const ScanResult& result) {
    cache.store(result.path, *result.storeAs, *result.kept);
}

ScanResult readFile(const ScanJob& job, const ScanOptions& options, image::PixelBudget& pixels, RowCache::Reader* cache,
                    ErrorReporter& errors) {
    ScanResult result;
    result.kind = job.kind;
    result.path = job.path;
    // Looked at once more before the row reader opens it: the tree may have changed since the
    // walk, and a FIFO or device put in a file's place must not be opened at all.
    struct stat info {};
    FileStamp seen;
    int looked = look(job, info, cache ? &seen : nullptr);
    if (looked == 0 && !S_ISREG(info.st_mode)) {
        errors.fail(job.path, "no longer a regular file");
        result.unreadable = true;
        result.failure = ReadFailure::kVanished;
        return result;
    }
    int error = looked == 0 ? 0 : errno;
    std::optional<FileStamp> stamp;
    if (cache && looked == 0) {
        stamp = seen;
        if (auto cached = cache->lookup(job.path, *stamp)) {
            return fromCache(job, options, *cached, static_cast<std::uint64_t>(stamp->size));
        }
    }
    // Opened once: every reader of the row, and the check, read this one descriptor, and the file
    // opened must be the one just looked at.
    std::shared_ptr<const InputFile> file;
    std::string why = error != 0 ? errnoText(error) : std::string();
    // The walk spells paths as text (UTF-8 on Windows); the readers take the path that text names.
    std::filesystem::path named = pathFromText(job.path);
    // A name gone since the walk, unless the system's error says more.
    ReadFailure unopened =
        readFailureOfErrno(error) != ReadFailure::kNone ? readFailureOfErrno(error) : ReadFailure::kVanished;
    if (error == 0) {
        file = job.root ? InputFile::tryOpenBelow(*job.root, named, info, why, &error, &unopened)
                        : InputFile::tryOpen(named, job.viaLink ? InputFile::Links::kFollow : InputFile::Links::kRefuse,
                                             info, why, &error, &unopened);
    }
    RowState state;
    // The size as the file was opened, else as it was looked at; unknown only when it could not be.
    if (file) state.size = file->size();
    else if (looked == 0) state.size = static_cast<std::uint64_t>(info.st_size);
    if (!file) {
        // The row reader still gets it: its short row is what kqtagread prints for it.
        errors.fail(job.path, why);
        result.unreadable = true;
        state.failure = unopened;
    }
    report::FileTagReader reader(named, file, job.kind,
                                 report::ImageReading{options.fast, options.png, &pixels, &image::decoders::kPng});
    for (const Failure& problem : reader.problems()) {
        errors.fail(job.path, problem.what, problem.detail);
        result.unreadable = true;
    }
    // What the scan's own look found wins: the reader then met the same missing or closed file.
    if (state.failure == ReadFailure::kNone) {
        state.status = reader.status();
        state.failure = reader.failure();
    }
    if (state.failure != ReadFailure::kNone) {
        state.status = report::TagStatus::kUnreadable;
        result.unreadable = true;
        result.failure = state.failure;
    }
    const std::map<int, std::string>& values = reader.values();
    TagCheck check;
    // A file that could not be checked has no answers: it is not "changed" either.
    if (options.check && !result.unreadable && !reader.rowText().empty()) check = checkTag(file, job.kind, values);
    formRow(result, options, values, state, check);
    // Kept only when the file did not change while it was read.
    if (stamp && !result.unreadable) {
        struct stat after {};
        FileStamp now;
        int again = look(job, after, &now);
        std::optional<RowFields> fields = RowFields::of(job.path, values);
        if (again == 0 && now == *stamp && fields) {
            result.storeAs = stamp;
            result.kept = CachedRow{*fields, check};
        }
    }
    return result;
}

// Entries of a list of files, one at a time. False when the list was left before its end, by a
// stop or by `visit`.
bool readList(const std::string& source, char separator, ErrorReporter& errors,
              const std::function<bool(const std::string&)>& visit) {
    int fd = 0;
    if (source != "-") {
        // Opening a FIFO waits for its writer; a stop interrupts that wait.
        if (stop::requested() != 0) return false;
        fd = openList(source);
        if (fd < 0) {
            if (errno == EINTR && stop::requested()) return false;
            errors.fail(source, errnoText(errno));
            return true;
        }
    }
    struct Closer {
        int fd;
        ~Closer() {
            if (fd > 0) closeList(fd);
        }
    } closer{fd};
    ListInput input(fd, separator);
    std::string entry;
    while (input.next(entry)) {
        if (entry.empty()) continue;
        if (!visit(entry)) return false;
    }
    if (input.error() == 0) return input.ended();
    errors.fail(source == "-" ? "standard input" : source, errnoText(input.error()));
    return true;
}

// The scan's start as recorded by --meta; SOURCE_DATE_EPOCH fixes it, for output that must be
// the same from run to run.
std::int64_t startedUnixTime() {
    if (const char* fixed = std::getenv("SOURCE_DATE_EPOCH")) {
        char* end = nullptr;
        errno = 0;
        long long value = std::strtoll(fixed, &end, 10);
        if (errno == 0 && end != fixed && *end == '\0' && value >= 0) return value;
    }
    return static_cast<std::int64_t>(std::time(nullptr));
}

// One start of the XML library for the whole run instead of one per Office file, taken when the
// walk meets the first Office file: starting it costs about as much as reading a few dozen PDFs,
// and a tree without Office files never needs it. A read that finds it not started tries for
// itself and fails alone.
class XmlLibraryOnDemand {
public:
    explicit XmlLibraryOnDemand(ErrorReporter& errors) : errors_(errors) {}

    void startFor(kinds::ExtensionKind kind) {
        if (tried_ || !kinds::isOffice(kind)) return;
        tried_ = true;
        try {
            xml_.emplace();
        } catch (...) {
            errors_.fail("XML library", "could not be started");
        }
    }

private:
    ErrorReporter& errors_;
    std::optional<filetag::XmlPlatformUse> xml_;
    bool tried_ = false;
};

// False, and said, when the cache the options name cannot be opened.
bool openCache(const ScanOptions& options, ErrorReporter& errors, std::optional<RowCache>& cache) {
    if (!options.cache) return true;
    try {
        cache.emplace(*options.cache, cacheMode(options));
    } catch (const std::exception& error) {
        errors.fail(*options.cache, error.what());
        return false;
    }
    return true;
}

// Rows in kq and csv cannot always be told apart by their text (names may hold quotes and line
// breaks), so with --meta each goes out behind a frame that gives its length and path.
bool rowsFramed(const ScanOptions& options) { return options.meta && options.format != OutputFormat::kJsonl; }

// What comes before the first row: the --meta record, and the format's header.
void writeStart(OutputSink& out, const ScanOptions& options) {
    if (options.meta) out.write(scanRecord(options, KQ_VERSION, startedUnixTime()));
    std::string header =
        options.check ? withCheckHeader(options.format, headerText(options.format)) : headerText(options.format);
    if (rowsFramed(options) && !header.empty()) out.write(textFrame(header.size()));
    out.write(header);
}

// The totals that this run counts start at 0; the others stay unknown.
ScanSummary startingSummary(const ScanOptions& options, bool cached) {
    ScanSummary summary;
    if (options.check) summary.changedSinceOptimized = 0;
    if (cached) summary.fromCache = 0;
    return summary;
}

// Each result, in walk order, to the output, the summary, the cache and the progress line. It
// runs on whichever worker delivers; the window lets one do so at a time.
class RowDelivery {
public:
    RowDelivery(OutputSink& out, const ScanOptions& options, ScanSummary& summary, RowCache* cache,
                ProgressMeter& meter, Window& window)
        : out_(out), framed_(rowsFramed(options)), summary_(summary), cache_(cache), meter_(meter), window_(window) {}

    void operator()(ScanResult& result) {
        ++delivered_;
        try {
            if (framed_ && !result.text.empty()) out_.write(rowFrame(result.text.size(), result.path));
            out_.write(result.text);
            if (result.folder) {
                if (result.rowWritten) ++summary_.rowsWritten;
            } else {
                countFile(result);
                flushNowAndThen();
            }
        } catch (...) {
            // Out of memory for the summary's tables: the row is out, the totals are short.
        }
        if (out_.state() != OutputSink::State::kOpen || stop::requested()) window_.stop();
    }

    // Read once every worker has ended.
    std::uint64_t delivered() const { return delivered_; }

private:
    void countFile(const ScanResult& result) {
        summary_.addRead(result.kind, result.rowWritten, result.tagged, result.version,
                         result.unreadable ? std::optional<ReadFailure>(result.failure) : std::nullopt);
        if (summary_.changedSinceOptimized && result.changedSinceOptimized) ++*summary_.changedSinceOptimized;
        if (cache_ && result.storeAs && result.kept) storeInCache(*cache_, result);
        if (summary_.fromCache && result.fromCache) ++*summary_.fromCache;
        meter_.done();
    }

    // Rows reach a reader of the output in good time without a write per row.
    void flushNowAndThen() {
        auto now = std::chrono::steady_clock::now();
        if (now - lastFlush_ > std::chrono::milliseconds(200)) {
            out_.flush();
            lastFlush_ = now;
        }
    }

    OutputSink& out_;
    bool framed_;
    ScanSummary& summary_;
    RowCache* cache_;
    ProgressMeter& meter_;
    Window& window_;
    std::chrono::steady_clock::time_point lastFlush_ = std::chrono::steady_clock::now();
    std::uint64_t delivered_ = 0;
};

// A worker's part of the run, on its own thread.
class Worker {
public:
    Worker(const ScanOptions& options, image::PixelBudget& pixels, RowCache* cache, ErrorReporter& errors)
        : options_(options), pixels_(pixels), errors_(errors), warningsTaken_(warnings_) {
        if (cache) cacheReader_.emplace(cache->reader());
    }

    // Jobs taken from the window a few at a time, their results handed back to it.
    void run(Window& window, RowDelivery& delivery) {
        Window::Batch batch;
        std::vector<ScanResult> results;
        while (window.takeSome(batch)) {
            for (const ScanJob& job : batch.jobs) results.push_back(resultOf(job));
            window.completeAll(batch.first, results, delivery);
        }
    }

private:
    // Exactly one result for each job, whatever fails.
    ScanResult resultOf(const ScanJob& job) {
        try {
            if (job.folderFailure) return folderResult(job, options_);
            ScanResult result = readFile(job, options_, pixels_, cacheReader_ ? &*cacheReader_ : nullptr, errors_);
            warnings_.sayFor(job.path, errors_);
            return result;
        } catch (...) {
            // Out of memory for one file's row: it is left out and counted as unreadable.
            ScanResult failed;
            failed.kind = job.kind;
            failed.unreadable = true;
            failed.failure = ReadFailure::kTooLarge;
            return failed;
        }
    }

    const ScanOptions& options_;
    image::PixelBudget& pixels_;
    ErrorReporter& errors_;
    ScopedTempFolder tempFolder_{ScopedTempFolder::Holding::kSmallInMemory};
    FileWarnings warnings_;
    image::ScopedImageWarnings warningsTaken_;
    std::optional<RowCache::Reader> cacheReader_;
};

// The walk's side of the window: the files and unreadable folders that the run reports, handed to
// the window a few dozen at a time, each hand-off being a lock and perhaps a wake-up. The window
// holds the walk back when the workers fall behind.
class JobFeed {
public:
    JobFeed(Window& window, const ScanOptions& options, XmlLibraryOnDemand& xml, ProgressMeter& meter)
        : window_(window), options_(options), xml_(xml), meter_(meter) {
        found_.reserve(kJobsPerPush);
    }

    // The walk's sinks: false ends the walk.
    bool file(const std::string& path, bool viaLink, const std::shared_ptr<const WalkRoot>& root) {
        if (stopping()) return false;
        kinds::ExtensionKind kind = scanKind(path, options_.png);
        if (!kinds::hasRow(kind)) return true;
        if (options_.shard && !inShard(*options_.shard, path)) return true;
        xml_.startFor(kind);
        meter_.found();
        return add(ScanJob{path, viaLink, kind, root, std::nullopt});
    }

    // An unreadable folder has a record in csv and jsonl where it sorts, kept by the shard its
    // path hashes to, as a file's row is.
    bool unreadableFolder(const std::string& path, int error) {
        if (stopping()) return false;
        if (options_.format == OutputFormat::kKq || (options_.shard && !inShard(*options_.shard, path))) return true;
        ScanJob job;
        job.path = path;
        job.folderFailure = folderFailureOfErrno(error);
        return add(std::move(job));
    }

    // What the walk found since the last hand-off.
    void flush() {
        if (!found_.empty()) window_.pushAll(found_);
    }

    std::uint64_t queued() const { return queued_; }

private:
    static constexpr std::size_t kJobsPerPush = 32;

    bool stopping() {
        if (!stop::requested()) return false;
        window_.stop();
        return true;
    }

    bool add(ScanJob job) {
        found_.push_back(std::move(job));
        ++queued_;
        return found_.size() < kJobsPerPush || window_.pushAll(found_);
    }

    Window& window_;
    const ScanOptions& options_;
    XmlLibraryOnDemand& xml_;
    ProgressMeter& meter_;
    std::vector<ScanJob> found_;
    std::uint64_t queued_ = 0;
};

// Every operand, then the list of files. False when the walk was left before its end.
bool walkAll(TreeWalker& tree, const ScanOptions& options, ErrorReporter& errors) {
    tree.expectOperands(options.paths);
    for (const std::string& path : options.paths) {
        if (!tree.walk(path)) return false;
    }
    if (!options.filesFrom) return true;
    return readList(*options.filesFrom, options.nulSeparated ? '\0' : '\n', errors,
                    [&](const std::string& path) { return tree.visitListed(path); });
}

// The end record, which says whether a signal made the output incomplete.
void writeEnd(OutputSink& out, const ScanOptions& options, const ScanSummary& summary,
              const TreeWalker::Counts& walkCounts, int stoppedBy) {
    if (!options.meta || out.state() != OutputSink::State::kOpen) return;
    out.write(endRecord(summary,
                        WalkTotals{walkCounts.filesSeen, walkCounts.unreadableFiles, walkCounts.unreadableDirectories},
                        stoppedBy != 0 ? std::optional<std::string_view>(signalName(stoppedBy)) : std::nullopt));
}

// What the run says at its end, and its exit status.
int closingStatus(const ScanOptions& options, const OutputSink& out, ScanSummary& summary, int stoppedBy,
                  ErrorReporter& errors) {
    if (stoppedBy != 0) {
        summary.stopped = true;
        errors.say(stoppedText(summary.filesRead));
        if (options.summary) errors.text(summary.text());
        return stop::exitStatus(stoppedBy);
    }
    if (out.state() == OutputSink::State::kFailed) {
        errors.fail("standard output", errnoText(out.error()));
        return kExitUsage;
    }
    // Whoever closed the pipe took what they wanted.
    if (out.state() == OutputSink::State::kClosedPipe) return kExitSuccess;
    if (options.summary) errors.text(summary.text());
    bool whole = !errors.failed() && summary.unreadableFiles == 0 && summary.unreadableDirectories == 0;
    return whole ? kExitSuccess : kExitSomeFailed;
}

}  // namespace

int runScan(const ScanOptions& options) {
    // A stop asked for by a signal winds the scan down here: the walk ends, the workers finish
    // the file in hand, and their folders and the cache close as at any end.
    stop::Deferral windingDownHere(false);
    ErrorReporter errors;
    XmlLibraryOnDemand xml(errors);
    std::optional<RowCache> cache;
    if (!openCache(options, errors, cache)) return kExitUsage;
    RowCache* rowCache = cache ? &*cache : nullptr;

    OutputSink out(1);
    // The threads started from here on leave the stop signals to this one, which they must
    // interrupt where it waits (for a list on a pipe, say) to end the walk.
    std::optional<StopsKeptFromNewThreads> signalsKept(std::in_place);
    std::optional<ProgressMeter> meter;
    meter.emplace(errors, options.progress && progressLineFits());
    unsigned jobs = std::max(1u, options.jobs);
    // A slot holds a path and a row, a few hundred bytes; a wide window keeps workers busy past a
    // slow file and through the walk's wake-ups.
    Window window(std::max<std::size_t>(256, std::size_t{jobs} * 128), jobs);
    ScanSummary summary = startingSummary(options, rowCache != nullptr);
    // Decoded images of all workers share one budget, so that however many run and whatever the
    // tree holds, images never take more than this at once; a worker waits for its share.
    image::PixelBudget pixels(kScanPixelBudget);

    writeStart(out, options);
    RowDelivery delivery(out, options, summary, rowCache, *meter, window);
    std::vector<std::thread> workers;
    workers.reserve(jobs);
    for (unsigned i = 0; i < jobs; ++i) {
        workers.emplace_back([&] { Worker(options, pixels, rowCache, errors).run(window, delivery); });
    }

    // The walk runs here.
    JobFeed feed(window, options, xml, *meter);
    TreeWalker tree(
        options.followLinks, errors,
        [&feed](const std::string& path, bool viaLink, const std::shared_ptr<const WalkRoot>& root) {
            return feed.file(path, viaLink, root);
        },
        jobs > 1 ? std::min(4u, jobs) : 0);
    tree.onUnreadableFolder([&feed](const std::string& path, int error) { return feed.unreadableFolder(path, error); });
    signalsKept.reset();
    bool walkEnded = walkAll(tree, options, errors);
    feed.flush();
    TreeWalker::Counts walkCounts = tree.counts();
    window.close();
    window.waitUntilDone();
    window.stop();
    for (std::thread& worker : workers) worker.join();
    meter.reset();

    summary.filesSeen = walkCounts.filesSeen;
    summary.unreadableDirectories = walkCounts.unreadableDirectories;
    // Stopped is what a signal made incomplete: one that came once the walk had ended and every
    // row was out (or after this point) finds the scan done.
    int stoppedBy = walkEnded && delivery.delivered() == feed.queued() ? 0 : stop::requested();
    writeEnd(out, options, summary, walkCounts, stoppedBy);
    out.flush();
    if (cache) cache->commit();
    summary.unreadableFiles += walkCounts.unreadableFiles;
    return closingStatus(options, out, summary, stoppedBy, errors);
}

}  // namespace kq::scan

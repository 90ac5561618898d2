#include "common/ReplacementFile.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/Exception.h"
#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/PathText.h"
#include "common/SystemFiles.h"

// The order of a rewrite's steps, its loops and its refusals; how each step reaches the file
// system is the platform's (ReplacementFileSystem.cpp, or windows/ReplacementFileSystem.cpp).

namespace kq {

namespace {

thread_local ReplacementScope* innermostScope = nullptr;

}  // namespace

ReplacementScope::ReplacementScope(ReplacementOptions options) : options_(options), previous_(innermostScope) {
    innermostScope = this;
}

ReplacementScope::~ReplacementScope() { innermostScope = previous_; }

ReplacementOptions ReplacementScope::currentOptions() {
    return innermostScope ? innermostScope->options_ : ReplacementOptions{};
}

void ReplacementScope::readThrough(const std::shared_ptr<const InputFile>& file) {
    if (innermostScope != nullptr && file) innermostScope->readThrough_.emplace_back(file);
}

std::vector<std::shared_ptr<const InputFile>> ReplacementFile::filesReadThrough() {
    std::vector<std::shared_ptr<const InputFile>> open;
    if (innermostScope == nullptr) return open;
    for (const std::weak_ptr<const InputFile>& held : innermostScope->readThrough_) {
        if (std::shared_ptr<const InputFile> file = held.lock()) open.push_back(std::move(file));
    }
    return open;
}

ReplacementFile::ReplacementFile(const std::filesystem::path& original, FileSystemOps& ops, int readDescriptor)
    : ops_(ops), options_(ReplacementScope::currentOptions()) {
    try {
        bind(original, readDescriptor);
        refuseUnlessReplaceable();
        removeAbandoned();
        createTemporary();
    } catch (...) {
        discard();
        throw;
    }
}

ReplacementFile::~ReplacementFile() {
    if (!committed_) discard();
}

void ReplacementFile::throwStep(int error, const std::string& step, const std::filesystem::path& path) {
    throw IOException(
        std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), step + " [" + pathText(path) + "]", error));
}

void ReplacementFile::refuseUnlessReplaceable() {
    refuseUnlessWritable();
    if (originalStatus_.st_nlink > 1 && !options_.allowBreakingLinks) {
        refuse("the file has " + std::to_string(originalStatus_.st_nlink - 1) +
               " other hard link(s), which a rewrite would separate from it");
    }
}

void ReplacementFile::requireSameTarget(const ReplacementFile& first) const {
    if (!sameTarget(first)) refuse("the file changed during the write");
}

void ReplacementFile::refuse(const std::string& reason) const {
    if (innermostScope) innermostScope->refusal_ = reason;
    throw ReplacementRefusedException(Exception::text(reason + " [" + pathText(target_) + "]"));
}

void ReplacementFile::write(const void* buffer, std::size_t count) {
    stop::throwIfRequested();
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        ssize_t done = ops_.write(fd_, bytes, count);
        if (done < 0) {
            if (errno == EINTR) continue;
            throwStep(errno, "writing", target_);
        }
        bytes += done;
        count -= static_cast<std::size_t>(done);
    }
}

void ReplacementFile::copyFrom(int source, int64_t length) {
    off_t from = 0;
    bool inKernel = true;
    std::vector<unsigned char> block;
    while (from < length) {
        stop::throwIfRequested();
        // Large steps, so that a stop is seen between them.
        auto count = static_cast<std::size_t>(std::min<int64_t>(length - from, int64_t{1} << 26));
        if (inKernel) {
            ssize_t done = ops_.copyRange(source, &from, fd_, count);
            if (done > 0) continue;
            if (done < 0 && errno == EINTR) continue;
            if (done == 0) throwStep(EIO, "copying", target_);
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                throwStep(errno, "copying", target_);
            }
            // Nothing was copied by the failed call; the same bytes go through memory.
            inKernel = false;
            block.resize(std::size_t{1} << 20);
        }
        ssize_t got = readAtOffset(source, block.data(), std::min(count, block.size()), static_cast<uint64_t>(from));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwStep(errno, "copying", target_);
        if (got == 0) throwStep(EIO, "copying", target_);
        write(block.data(), static_cast<std::size_t>(got));
        from += got;
    }
}

void ReplacementFile::writeAt(int64_t offset, const void* buffer, std::size_t count) {
    stop::throwIfRequested();
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        ssize_t done = ops_.writeAt(fd_, bytes, count, static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR) continue;
            throwStep(errno, "writing", target_);
        }
        // A positive count never writes nothing; guard the loop all the same.
        if (done == 0) throwStep(EIO, "writing", target_);
        bytes += done;
        offset += done;
        count -= static_cast<std::size_t>(done);
    }
}

void ReplacementFile::commit() {
    // The last point at which a stop leaves the original; past it the commit runs to its end.
    stop::throwIfRequested();
    if (ops_.sync(fd_) != 0) throwStep(errno, "flushing", target_);
    // The new file must say what the write meant it to say before it replaces anything.
    if (innermostScope != nullptr && innermostScope->check_) {
        std::string failure = innermostScope->check_(fd_, target_);
        if (!failure.empty()) refuse(failure);
        // A reader that locked the new file through this description changed its lock.
        lockTemporary(fd_);
        stop::throwIfRequested();
    }
    keepWhatTheOwnerSet();
    nameTemporary();
    replaceOriginal();
    discard();
}

}  // namespace kq

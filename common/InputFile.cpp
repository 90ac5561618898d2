/*
 * Opens a file for reading at given offsets, and reports failure either by exception or by return
 * value. The constructors and the tryOpen family hand the work to open() or check() and get back a
 * Failure that tests true when something went wrong. Constructors pass it to raise(), while
 * tryOpen unpacks it into the caller's out parameters and returns null. Once open, the file is
 * read through readAt, which takes its offset as an argument and changes no member.
 */
#include "common/InputFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/Exception.h"
#include "common/PathText.h"
#include "common/SystemFiles.h"
#include "common/TrustedPath.h"

// The platform's half (how a name is opened, looked at and checked) is InputFileSystem.cpp, or
// windows/InputFileSystem.cpp.

namespace kq {

InputFile::InputFile(const std::filesystem::path& path, Links links) : path_(path) {
    if (Failure failure = open(links, nullptr, Origin{})) raise(failure);
}

InputFile::InputFile(const std::filesystem::path& path, Links links, const struct stat& seen) : path_(path) {
    if (Failure failure = open(links, &seen, Origin{})) raise(failure);
}

InputFile::InputFile(const TrustedPath& resolved, std::filesystem::path path) : path_(std::move(path)) {
    Failure failure;
    // A refusal carries its own words and comes before an error number; the file is opened only
    // when the resolved path has neither.
    if (!resolved.refusal().empty()) {
        throw IOException(Exception::text(resolved.refusal()));
    } else if (!resolved.ok()) {
        failure.error = resolved.error();
    } else {
        failure = open(Links::kRefuse, nullptr, Origin{nullptr, &resolved});
    }
    if (failure) raise(failure);
}

// Takes over a descriptor that is already open: once construction succeeds, the destructor closes
// it.
InputFile::InputFile(int fd, std::filesystem::path path) : path_(std::move(path)), fd_(fd) {
    if (fd_ < 0) raise(Failure{EBADF});
    if (Failure failure = check()) raise(failure);
}

std::shared_ptr<const InputFile> InputFile::tryOpen(const std::filesystem::path& path, Links links,
                                                    const struct stat* seen, std::string& why, int* error,
                                                    const WalkRoot* root, ReadFailure* reason) {
    std::shared_ptr<InputFile> file(new InputFile());
    file->path_ = path;
    Failure failure = file->open(links, seen, Origin{root, nullptr});
    // Written on success too, whereas `reason` and `why` are touched only on failure.
    if (error != nullptr) *error = failure.error;
    if (!failure) return file;
    if (reason != nullptr) *reason = failure.reason();
    // A refusal is a decision made here and has no errno text, so its own words are used in place
    // of strerror's.
    why = failure.refusal ? failure.refusal : std::strerror(failure.error);
    return nullptr;
}

std::shared_ptr<const InputFile> InputFile::tryOpen(const std::filesystem::path& path, Links links,
                                                    const struct stat& seen, std::string& why, int* error,
                                                    ReadFailure* reason) {
    return tryOpen(path, links, &seen, why, error, nullptr, reason);
}

std::shared_ptr<const InputFile> InputFile::tryOpenBelow(const WalkRoot& root, const std::filesystem::path& path,
                                                         const struct stat& seen, std::string& why, int* error,
                                                         ReadFailure* reason) {
    // Below a root, links are refused whatever the caller might want; there is no parameter for
    // it.
    return tryOpen(path, Links::kRefuse, &seen, why, error, &root, reason);
}

std::shared_ptr<const InputFile> InputFile::tryOpen(const std::filesystem::path& path, Links links, std::string& why,
                                                    int* error) {
    return tryOpen(path, links, nullptr, why, error, nullptr);
}

InputFile::~InputFile() {
    if (fd_ >= 0) closeDescriptor(fd_);
}

void InputFile::raise(Failure failure) const {
    // The exception type depends on the kind of failure: a refusal gives IOException with its
    // text, and anything else gives FileNotFoundException with errno and path, whatever the errno
    // is.
    if (failure.refusal) throw IOException(Exception::text(failure.refusal));
    throw FileNotFoundException(std::make_unique<DualErrorDetail>(
        std::make_unique<ErrnoErrorDetail>(failure.error), std::make_unique<StringErrorDetail>(pathText(path_))));
}

ssize_t InputFile::readAt(uint64_t offset, void* buffer, std::size_t count) const {
    uint64_t end = size();
    if (offset >= end || count == 0) return 0;
    // The minimum is taken in 64 bits, before narrowing. With a size of 1000, a read of 500 at 900
    // is cut to 100; the test above ensures that end - offset is not 0 and does not wrap.
    count = static_cast<std::size_t>(std::min<uint64_t>(count, end - offset));
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = readAtOffset(fd_, bytes + done, count - done, offset + done);
        if (got < 0) {
            if (errno == EINTR) continue;
            // Bytes already read are handed over as a short count. If the error lasts, a next call
            // at the later offset meets it with nothing done and returns -1.
            if (done > 0) break;
            return -1;
        }
        if (got == 0) break;  // the file shrank
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

int InputFile::duplicate() const { return duplicateDescriptor(fd_); }

}  // namespace kq

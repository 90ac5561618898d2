/*
 * Gives libzip a source that reads the old archive while its rewritten form goes to a separate
 * replacement. Reads use fd_ and readPosition_; writes use the descriptor of replacement_, so
 * libzip can copy unchanged entries from one to the other. A rewrite runs from beginWrite()
 * through any number of writes and seeks to commitWrite() or a rollback. A failed step leaves a
 * libzip code in error_, and a caught Exception is also stored through failure_.
 */
#include "zip/detail/ReplacingFileSource.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Exception.h"
#include "common/HResult.h"
#include "common/ReplacementFile.h"
#include "common/SystemFiles.h"

namespace kq::zip::detail {

namespace {

class Source {
public:
    Source(std::filesystem::path file, int fd, const struct stat& info, std::exception_ptr* failure)
        : file_(std::move(file)), fd_(fd), info_(info), failure_(failure) {
        zip_error_init(&error_);
    }
    // The descriptor belongs to this object from construction on, so deleting the object is what
    // closes it.
    ~Source() {
        closeDescriptor(fd_);
        zip_error_fini(&error_);
    }

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
            // Only the read side is rewound; a rewrite in progress keeps its place.
            case ZIP_SOURCE_OPEN: readPosition_ = 0; return 0;
            case ZIP_SOURCE_READ: return read(data, length);
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: return stat(data, length);
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_SEEK: {
                // The bound is the size taken when the source was created. With 500 bytes,
                // SEEK_END and -100 give 400, while SEEK_SET and 501 is refused and leaves
                // readPosition_ as it was.
                zip_int64_t target =
                    zip_source_seek_compute_offset(static_cast<zip_uint64_t>(readPosition_),
                                                   static_cast<zip_uint64_t>(info_.st_size), data, length, &error_);
                if (target < 0) return -1;
                readPosition_ = target;
                return 0;
            }
            case ZIP_SOURCE_TELL: return readPosition_;
            case ZIP_SOURCE_BEGIN_WRITE: return beginWrite();
            case ZIP_SOURCE_WRITE: return write(data, length);
            case ZIP_SOURCE_SEEK_WRITE: return seekWrite(data, length);
            case ZIP_SOURCE_TELL_WRITE: return tellWrite();
            case ZIP_SOURCE_COMMIT_WRITE: return commitWrite();
            // Drops the replacement without calling its commit(). Later writes then fail until
            // another ZIP_SOURCE_BEGIN_WRITE.
            case ZIP_SOURCE_ROLLBACK_WRITE: replacement_.reset(); return 0;
            // This set includes the write commands; without them libzip would open the archive
            // read-only and refuse changes.
            case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
            case ZIP_SOURCE_REMOVE:
                // libzip deletes an archive emptied of every entry; a user's document is never deleted.
                return fail(ZIP_ER_REMOVE, EPERM);
            case ZIP_SOURCE_FREE: delete this; return 0;
            default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

private:
    zip_int64_t read(void* data, zip_uint64_t length) {
        // A read interrupted by a signal is repeated at the same offset, because readPosition_
        // moves only on success. A short count is returned as it is, and 0 means the end of the
        // file.
        for (;;) {
            ssize_t got = readAtOffset(fd_, data, length, readPosition_);
            if (got >= 0) {
                readPosition_ += got;
                return got;
            }
            if (errno != EINTR) return fail(ZIP_ER_READ, errno);
        }
    }

    zip_int64_t stat(void* data, zip_uint64_t length) {
        auto* out = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (out == nullptr) return -1;
        zip_stat_init(out);
        out->size = static_cast<zip_uint64_t>(info_.st_size);
        out->mtime = info_.st_mtime;
        out->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    // Exceptions must not pass through libzip's C code, so they are caught here and turned into a
    // -1 result. Running out of memory reports only the code and leaves *failure_ unchanged.
    zip_int64_t beginWrite() {
        try {
            replacement_ = std::make_unique<ReplacementFile>(file_, FileSystemOps::current(), fd_);
            return 0;
        } catch (const Exception& e) {
            *failure_ = std::current_exception();
            return fail(ZIP_ER_TMPOPEN, e.detail() ? hrErrno(*e.detail()) : 0);
        } catch (const std::bad_alloc&) {
            return fail(ZIP_ER_MEMORY, 0);
        }
    }

    zip_int64_t write(const void* data, zip_uint64_t length) {
        if (!replacement_) return fail(ZIP_ER_INTERNAL, 0);
        try {
            replacement_->write(data, length);
            // A return from the replacement's write() counts as the whole block written, since
            // failure is signalled by an exception; no partial count is reported.
            return static_cast<zip_int64_t>(length);
        } catch (const Exception& e) {
            *failure_ = std::current_exception();
            return fail(ZIP_ER_WRITE, e.detail() ? hrErrno(*e.detail()) : 0);
        }
    }

    zip_int64_t seekWrite(void* data, zip_uint64_t length) {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, length, &error_);
        if (args == nullptr || !replacement_) return -1;
        // Moves the descriptor's own offset, not a stored position as on the read side. libzip
        // uses this to go back and fill in an entry's header once its sizes and checksum are
        // known, so the replacement's write() has to continue from the descriptor's current
        // offset.
        if (::lseek(replacement_->descriptor(), args->offset, args->whence) < 0) return fail(ZIP_ER_SEEK, errno);
        return 0;
    }

    zip_int64_t tellWrite() {
        if (!replacement_) return fail(ZIP_ER_INTERNAL, 0);
        off_t at = ::lseek(replacement_->descriptor(), 0, SEEK_CUR);
        return at < 0 ? fail(ZIP_ER_TELL, errno) : at;
    }

    // The replacement is dropped on success and on failure alike, so a commit cannot be repeated:
    // a second call finds it null and returns ZIP_ER_INTERNAL.
    zip_int64_t commitWrite() {
        if (!replacement_) return fail(ZIP_ER_INTERNAL, 0);
        try {
            replacement_->commit();
            replacement_.reset();
            return 0;
        } catch (const Exception& e) {
            *failure_ = std::current_exception();
            replacement_.reset();
            return fail(ZIP_ER_RENAME, e.detail() ? hrErrno(*e.detail()) : 0);
        }
    }

    // The errno behind a failed step, so libzip's message names the system's reason.
    static int hrErrno(const ErrorDetail& detail) {
        // An error code with no matching errno yields 0, which would read as no system error, so
        // EIO stands in. Callers pass 0 themselves when the exception carries no detail at all.
        int error = hr::errnoFromHResult(detail.code());
        return error != 0 ? error : EIO;
    }

    // Returns -1, libzip's failure value, so a handler can record the error and leave in one
    // statement.
    zip_int64_t fail(int zipError, int systemError) {
        zip_error_set(&error_, zipError, systemError);
        return -1;
    }

    std::filesystem::path file_;
    int fd_;
    struct stat info_;
    zip_int64_t readPosition_ = 0;
    // Not owned. The exception_ptr it points to must outlive the source, because any write step
    // may assign to it.
    std::exception_ptr* failure_;
    // Set only between a successful beginWrite() and the commit or rollback; the other write steps
    // use null to detect a call out of order.
    std::unique_ptr<ReplacementFile> replacement_;
    zip_error_t error_;
};

zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<Source*>(state)->handle(data, length, command);
}

}  // namespace

zip_source_t* createReplacingFileSource(const std::filesystem::path& file, int fd, zip_error_t* error,
                                        std::exception_ptr* failure) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        zip_error_set(error, ZIP_ER_OPEN, errno);
        // The descriptor was handed over by the call itself, so it is closed even though no Source
        // exists yet to do it.
        closeDescriptor(fd);
        return nullptr;
    }
    auto* state = new Source(file, fd, info, failure);
    zip_source_t* source = zip_source_function_create(callback, state, error);
    // Deleting the state also closes the descriptor through its destructor, so a separate close
    // here would be a second one.
    if (source == nullptr) delete state;
    return source;
}

}  // namespace kq::zip::detail

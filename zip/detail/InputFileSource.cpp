/*
 * Lets libzip read an archive from an InputFile that is already open, without libzip opening a
 * file of its own. libzip sends each request as a command to callback(), which passes it to a
 * heap-allocated Source; that object tracks its own read position and the last error. No write
 * commands are offered, so libzip treats an archive opened over this source as read-only.
 */
#include "zip/detail/InputFileSource.h"

#include <cerrno>
#include <new>

namespace kq::zip::detail {

namespace {

class Source {
public:
    // Shared ownership keeps the InputFile alive for as long as libzip holds the source, even if
    // the archive object lets go first.
    explicit Source(std::shared_ptr<const InputFile> file) : file_(std::move(file)) { zip_error_init(&error_); }
    ~Source() { zip_error_fini(&error_); }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
        switch (command) {
            case ZIP_SOURCE_OPEN: position_ = 0; return 0;
            case ZIP_SOURCE_READ: return read(data, length);
            case ZIP_SOURCE_CLOSE: return 0;
            case ZIP_SOURCE_STAT: return stat(data, length);
            case ZIP_SOURCE_ERROR: return zip_error_to_data(&error_, data, length);
            case ZIP_SOURCE_SEEK: {
                // Targets outside 0 to the file size give -1 with error_ filled. In a 1000-byte
                // file, offset -22 from the end moves position_ to 978.
                zip_int64_t target = zip_source_seek_compute_offset(position_, file_->size(), data, length, &error_);
                if (target < 0) return -1;
                position_ = static_cast<zip_uint64_t>(target);
                return 0;
            }
            case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(position_);
            case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_SEEKABLE;
            // No member may be used after this, since the object and its error_ are gone.
            case ZIP_SOURCE_FREE: delete this; return 0;
            default: zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0); return -1;
        }
    }

private:
    zip_int64_t read(void* data, zip_uint64_t length) {
        ssize_t got = file_->readAt(position_, data, static_cast<std::size_t>(length));
        if (got < 0) {
            zip_error_set(&error_, ZIP_ER_READ, errno);
            return -1;
        }
        position_ += static_cast<zip_uint64_t>(got);
        return got;
    }

    zip_int64_t stat(void* data, zip_uint64_t length) {
        auto* out = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
        if (out == nullptr) return -1;
        zip_stat_init(out);
        out->size = file_->size();
        out->mtime = file_->status().st_mtime;
        // zip_stat_init clears valid, so the flags are set after it; libzip ignores fields that
        // are not flagged.
        out->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    std::shared_ptr<const InputFile> file_;
    zip_uint64_t position_ = 0;
    zip_error_t error_;
};

zip_int64_t callback(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<Source*>(userdata)->handle(data, length, command);
}

}  // namespace

zip_source_t* createInputFileSource(std::shared_ptr<const InputFile> file, zip_error_t* error) {
    auto* source = new (std::nothrow) Source(std::move(file));
    if (source == nullptr) {
        zip_error_set(error, ZIP_ER_MEMORY, 0);
        return nullptr;
    }
    zip_source_t* created = zip_source_function_create(callback, source, error);
    // libzip sends no ZIP_SOURCE_FREE for a source it failed to create, so the object is deleted
    // here.
    if (created == nullptr) delete source;
    return created;
}

}  // namespace kq::zip::detail

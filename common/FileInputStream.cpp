/*
 * Serves reads from a 64 KiB window over a shared InputFile, whose readAt takes an explicit
 * offset. filePosition_ is the file offset just past the window, and begin_ and end_ mark its
 * unread part, so the caller's place is worked out from the three and not stored. read and
 * readByte drain the window before fill loads the next one; seek and skip move within it where
 * they can and otherwise drop it. After close, reads give nothing and a seek throws.
 */
#include "common/FileInputStream.h"

#include <algorithm>
#include <cstring>

#include "common/Exception.h"

namespace kq {

FileInputStream::FileInputStream(const std::filesystem::path& path)
    : path_(path), file_(std::make_shared<InputFile>(path)) {}

// path_ is declared before file_ and so is set first, while the parameter still holds the file
// that is then moved away.
FileInputStream::FileInputStream(std::shared_ptr<const InputFile> file) : path_(file->path()), file_(std::move(file)) {}

FileInputStream::~FileInputStream() { close(); }

void FileInputStream::close() {
    // Gives up this stream's share only; the InputFile stays open while another owner holds it.
    file_.reset();
    begin_ = end_ = 0;
}

void FileInputStream::throwSeekFailure() { throw IOException(Exception::text("Error setting the seek pointer")); }

bool FileInputStream::fill() {
    if (!buffer_) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
    ssize_t got = file_->readAt(static_cast<uint64_t>(filePosition_), buffer_.get(), kBufferSize);
    begin_ = 0;
    // An error and the end of the file both leave the window empty, and callers cannot tell them
    // apart.
    end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
    filePosition_ += static_cast<int64_t>(end_);
    return end_ > 0;
}

std::size_t FileInputStream::read(void* buffer, std::size_t count) {
    if (!file_ || count == 0) return 0;
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = std::min(count, end_ - begin_);
    if (done > 0) std::memcpy(out, buffer_.get() + begin_, done);
    begin_ += done;
    while (done < count) {
        std::size_t wanted = count - done;
        // With 100 bytes buffered, a read of 70000 copies those, then finds 69900 wanted and
        // bypasses the buffer.
        if (wanted >= kBufferSize) {
            // Large reads go straight to the caller's memory; the buffer then no longer holds
            // the bytes just before the file position.
            begin_ = end_ = 0;
            ssize_t got = file_->readAt(static_cast<uint64_t>(filePosition_), out + done, wanted);
            if (got <= 0) break;
            filePosition_ += got;
            done += static_cast<std::size_t>(got);
            continue;
        }
        // The window is used up here, since otherwise the first copy would have met the whole
        // count, so refilling loses no bytes.
        if (!fill()) break;
        std::size_t part = std::min(wanted, end_);
        std::memcpy(out + done, buffer_.get(), part);
        begin_ = part;
        done += part;
    }
    return done;
}

int FileInputStream::readByte() {
    if (!file_) return -1;
    if (begin_ == end_ && !fill()) return -1;
    return buffer_[begin_++];
}

void FileInputStream::seek(int64_t offset, int origin) {
    if (!file_) throwSeekFailure();
    // With filePosition_ at 65536, a full window and begin_ at 100, the window starts at 0 and
    // tell() gives 100.
    int64_t bufferStart = filePosition_ - static_cast<int64_t>(end_);
    int64_t base = origin == SeekFromStart     ? 0
                   : origin == SeekFromCurrent ? tell()
                   : origin == SeekFromEnd     ? static_cast<int64_t>(file_->size())
                                               : -1;
    // Checked before the sum, so that base + offset can neither overflow nor go below 0; an
    // unknown origin has base -1 and fails here as well.
    if (base < 0 || (offset < 0 && offset < -base) || (offset > 0 && offset > INT64_MAX - base)) throwSeekFailure();
    int64_t target = base + offset;
    // Within what the buffer holds: the buffer stays.
    if (target >= bufferStart && target <= filePosition_ && end_ > 0) {
        begin_ = static_cast<std::size_t>(target - bufferStart);
        return;
    }
    begin_ = end_ = 0;
    // A target past the end is accepted; reads there return nothing.
    filePosition_ = target;
}

uint64_t FileInputStream::skip(uint64_t count) {
    if (!file_ || count == 0) return 0;
    int64_t here = tell();
    uint64_t size = file_->size();
    // A seek may have gone past the end, where the plain subtraction would wrap to a huge count.
    uint64_t left = size > static_cast<uint64_t>(here) ? size - static_cast<uint64_t>(here) : 0;
    uint64_t skipped = std::min(count, left);
    seek(here + static_cast<int64_t>(skipped), SeekFromStart);
    return skipped;
}

int64_t FileInputStream::tell() {
    if (!file_) return -1;
    return filePosition_ - static_cast<int64_t>(end_ - begin_);
}

}  // namespace kq

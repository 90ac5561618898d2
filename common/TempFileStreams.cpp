/*
 * Reads and writes a temporary file whose bytes may be held in memory or lie on disk. Each stream
 * settles on one side in its constructor: with disk_ set, calls are forwarded to it, otherwise
 * they work on the held string. The reader stays on its side for life, while the writer moves from
 * memory to disk once, when a write would pass the limit.
 */
#include "common/TempFileStreams.h"

#include <algorithm>
#include <cstring>

#include "common/Exception.h"

namespace kq {

TempFileInputStream::TempFileInputStream(const TempFile& file) : held_(file.heldContent()) {
    if (!held_) disk_.emplace(file.path());
}

std::size_t TempFileInputStream::read(void* buffer, std::size_t count) {
    if (disk_) return disk_->read(buffer, count);
    if (position_ >= held_->size() || count == 0) return 0;
    std::size_t got = std::min(count, held_->size() - position_);
    std::memcpy(buffer, held_->data() + position_, got);
    position_ += got;
    return got;
}

int TempFileInputStream::readByte() {
    if (disk_) return disk_->readByte();
    if (position_ >= held_->size()) return -1;
    // The cast keeps byte 0xFF as 255, distinct from the -1 that marks the end.
    return static_cast<unsigned char>((*held_)[position_++]);
}

void TempFileInputStream::seek(int64_t offset, int origin) {
    if (disk_) return disk_->seek(offset, origin);
    // As on a file: any place from the start on, past the end included.
    int64_t base = origin == SeekFromStart     ? 0
                   : origin == SeekFromCurrent ? static_cast<int64_t>(position_)
                   : origin == SeekFromEnd     ? static_cast<int64_t>(held_->size())
                                               : -1;
    // An unknown origin gives base -1 and fails here. Comparing with -base avoids negating offset,
    // which would overflow for INT64_MIN: from base 10, -10 reaches 0 and -11 throws.
    if (base < 0 || (offset < 0 && offset < -base) || (offset > 0 && offset > INT64_MAX - base)) {
        throw IOException(Exception::text("Error setting the seek pointer"));
    }
    position_ = static_cast<std::size_t>(base + offset);
}

uint64_t TempFileInputStream::skip(uint64_t count) {
    if (disk_) return disk_->skip(count);
    // A seek may have left position_ past the end, where the plain subtraction would wrap.
    uint64_t left = position_ < held_->size() ? held_->size() - position_ : 0;
    uint64_t skipped = std::min(count, left);
    position_ += static_cast<std::size_t>(skipped);
    return skipped;
}

int64_t TempFileInputStream::tell() { return disk_ ? disk_->tell() : static_cast<int64_t>(position_); }

TempFileOutputStream::TempFileOutputStream(const TempFile& file) : file_(file) {
    if (std::string* held = file_.heldForWriting()) {
        held->clear();
        return;
    }
    try {
        disk_.emplace(file_.path(), false);
    } catch (...) {
        rethrowAsTempFileFailure();
    }
}

void TempFileOutputStream::flush() {
    try {
        if (disk_) disk_->flush();
    } catch (...) {
        rethrowAsTempFileFailure();
    }
}

int TempFileOutputStream::writeByte(int value) {
    unsigned char byte = static_cast<unsigned char>(value);
    // Only the low eight bits are written and returned, so -1 yields 255.
    write(&byte, 1);
    return byte;
}

std::size_t TempFileOutputStream::write(const void* buffer, std::size_t count) {
    if (!disk_) {
        std::string* held = file_.heldForWriting();
        // Exactly kMaxHeldBytes still stays in memory; a write that would pass it is never split.
        if (held->size() + count <= TempFile::kMaxHeldBytes) {
            held->append(static_cast<const char*>(buffer), count);
            return count;
        }
        // The held bytes go out before disk_ opens, and held is not used again.
        file_.writeOut();
    }
    try {
        if (!disk_) disk_.emplace(file_.path(), true);
        return disk_->write(buffer, count);
    } catch (...) {
        rethrowAsTempFileFailure();
    }
}

}  // namespace kq

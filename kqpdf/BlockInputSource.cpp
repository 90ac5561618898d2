/*
 * Gives qpdf random access to a file through a descriptor while holding just one block of it in
 * memory. Reads and line-end searches ask bytesAt() for the bytes at the current position, and it
 * calls load() when the cached block does not cover them. The size is taken once, at construction,
 * and bounds later access.
 */
#include "kqpdf/BlockInputSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/SystemFiles.h"

namespace kq::pdf {

BlockInputSource::BlockInputSource(int fd, std::string name) : fd_(fd), name_(std::move(name)), block_(kBlockSize) {
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        closeDescriptor(fd_);
        throw std::runtime_error(name_ + ": cannot read the file");
    }
    size_ = info.st_size > 0 ? static_cast<qpdf_offset_t>(info.st_size) : 0;
}

BlockInputSource::~BlockInputSource() { closeDescriptor(fd_); }

// From position 10, SEEK_CUR with -10 lands on 0 and -11 throws. A position past the end is
// accepted, and reads there return 0 bytes.
void BlockInputSource::seek(qpdf_offset_t offset, int whence) {
    qpdf_offset_t base = whence == SEEK_END ? size_ : whence == SEEK_CUR ? position_ : 0;
    if ((offset < 0 && -offset > base) || (offset > 0 && offset > INT64_MAX - base)) {
        throw std::runtime_error(name_ + ": seek outside the file");
    }
    position_ = base + offset;
}

void BlockInputSource::unreadCh(char) {
    if (position_ > 0) --position_;
}

void BlockInputSource::load(qpdf_offset_t offset) {
    // Blocks start at multiples of the block size; if that were 4096, offset 5000 would load from
    // 4096.
    qpdf_offset_t start = offset - offset % static_cast<qpdf_offset_t>(kBlockSize);
    auto wanted = static_cast<std::size_t>(std::min<qpdf_offset_t>(size_ - start, kBlockSize));
    std::size_t done = 0;
    while (done < wanted) {
        ssize_t got = readAtOffset(fd_, block_.data() + done, wanted - done, static_cast<uint64_t>(start) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(name_ + ": " + std::strerror(errno));
        if (got == 0) break;  // the file shrank: what is left of it is all there is
        done += static_cast<std::size_t>(got);
    }
    blockStart_ = start;
    blockLength_ = done;
}

// The pointer holds until the next load() refills the block, and the count reaches only to the
// block's end, so callers loop. A count of 0 means no more bytes.
std::pair<const char*, std::size_t> BlockInputSource::bytesAt(qpdf_offset_t offset) {
    if (offset < 0 || offset >= size_) return {nullptr, 0};
    if (offset < blockStart_ || offset >= blockStart_ + static_cast<qpdf_offset_t>(blockLength_)) {
        load(offset);
        // The file may now be shorter than size_, so even a fresh block can stop before the
        // offset.
        if (offset >= blockStart_ + static_cast<qpdf_offset_t>(blockLength_)) return {nullptr, 0};
    }
    auto at = static_cast<std::size_t>(offset - blockStart_);
    return {block_.data() + at, blockLength_ - at};
}

size_t BlockInputSource::read(char* buffer, size_t length) {
    // A read from past the end reports the end as where it was made, as qpdf's own sources do.
    last_offset = std::min(position_, size_);
    std::size_t done = 0;
    while (done < length) {
        auto [bytes, available] = bytesAt(position_);
        if (available == 0) break;
        std::size_t here = std::min(available, length - done);
        std::memcpy(buffer + done, bytes, here);
        done += here;
        position_ += static_cast<qpdf_offset_t>(here);
    }
    return done;
}

// On "ab\r\n\ncd" from 0 this returns 2 and leaves the position at 5.
qpdf_offset_t BlockInputSource::findAndSkipNextEOL() {
    // The offset of the next CR or LF (or the end), with the position after the whole run of
    // them.
    if (position_ >= size_) return position_ = size_;
    qpdf_offset_t eol = -1;
    for (;;) {
        auto [bytes, available] = bytesAt(position_);
        if (available == 0) {
            if (eol < 0) eol = position_;
            return eol;
        }
        std::size_t i = 0;
        if (eol < 0) {
            while (i < available && bytes[i] != '\r' && bytes[i] != '\n') ++i;
            if (i < available) eol = position_ + static_cast<qpdf_offset_t>(i);
        }
        if (eol >= 0) {
            while (i < available && (bytes[i] == '\r' || bytes[i] == '\n')) ++i;
            position_ += static_cast<qpdf_offset_t>(i);
            // A run that touches the block's end may go on in the next one, so only a following
            // byte of another kind ends the search here.
            if (i < available) return eol;
        } else {
            position_ += static_cast<qpdf_offset_t>(available);
        }
    }
}

}  // namespace kq::pdf

/*
 * Builds block reads and skips out of readByte(), so a stream that supplies only single bytes
 * still has both. A shortfall ends the loops here with a smaller count, while NoEOFInputStream
 * turns it into an exception, by which time the bytes before the end are already consumed.
 */
#include "common/InputStream.h"

#include <algorithm>

#include "common/Exception.h"

namespace kq {

std::size_t InputStream::read(void* buffer, std::size_t count) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        int value = readByte();
        if (value < 0) break;
        out[done++] = static_cast<unsigned char>(value);
    }
    return done;
}

void InputStream::seek(int64_t, int) { throw SeekNotSupportedException(); }

// Reads into scratch and drops the bytes, so no seek is needed: 1300 goes as 512, 512 and 276.
uint64_t InputStream::skip(uint64_t count) {
    constexpr std::size_t kScratchSize = 512;
    unsigned char scratch[kScratchSize];
    uint64_t skipped = 0;
    while (skipped < count) {
        std::size_t chunk = static_cast<std::size_t>(std::min<uint64_t>(kScratchSize, count - skipped));
        std::size_t got = read(scratch, chunk);
        skipped += got;
        if (got < chunk) break;
    }
    return skipped;
}

std::size_t NoEOFInputStream::read(void* buffer, std::size_t count) {
    std::size_t got = inner().read(buffer, count);
    if (got < count) throw UnexpectedEOFException();
    return got;
}

int NoEOFInputStream::readByte() {
    int value = inner().readByte();
    if (value < 0) throw UnexpectedEOFException();
    return value;
}

// The base loop calls the virtual read(), which in this class already throws on a short chunk.
uint64_t NoEOFInputStream::skip(uint64_t count) {
    uint64_t skipped = InputStream::skip(count);
    if (skipped < count) throw UnexpectedEOFException();
    return skipped;
}

}  // namespace kq

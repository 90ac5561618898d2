/*
 * Steps forward through a PNG's chunks on a stream. next() first finishes the current chunk
 * through skipRest(), then reads eight header bytes; inChunk_ and dataRead_ record whether the
 * chunk's data and CRC are still ahead, and short reads or skips throw.
 */
#include "image/PngChunkReader.h"

#include <cstring>

#include "common/Exception.h"
#include "common/Util.h"

namespace kq::image {

namespace {

void readExactly(InputStream& stream, void* buffer, std::size_t count) {
    if (stream.read(buffer, count) != count) throw UnexpectedEOFException();
}

void skipExactly(InputStream& stream, uint64_t count) {
    if (stream.skip(count) != count) throw UnexpectedEOFException();
}

}  // namespace

bool PngChunkReader::Chunk::is(const char (&name)[5]) const { return std::memcmp(type.data(), name, 4) == 0; }

bool PngChunkReader::readSignature(InputStream& stream) {
    std::array<uint8_t, 8> signature{};
    return stream.read(signature.data(), signature.size()) == signature.size() && signature == kPngSignature;
}

void PngChunkReader::skipRest() {
    if (!inChunk_) return;
    // The 4 is the CRC; the 64-bit sum keeps a length near the 32-bit maximum from wrapping.
    if (!dataRead_) skipExactly(stream_, uint64_t{current_.length} + 4);
    inChunk_ = false;
    // Set only on leaving IEND, so next() still hands that chunk out and returns false on the call
    // after.
    if (current_.is("IEND")) ended_ = true;
}

bool PngChunkReader::next(Chunk& chunk) {
    skipRest();
    if (ended_) return false;
    uint8_t header[8];
    readExactly(stream_, header, sizeof header);
    current_.length = util::bigEndian32(header);
    std::memcpy(current_.type.data(), header + 4, 4);
    inChunk_ = true;
    dataRead_ = false;
    chunk = current_;
    return true;
}

std::vector<uint8_t> PngChunkReader::readData() {
    std::vector<uint8_t> data(current_.length);
    readExactly(stream_, data.data(), data.size());
    skipExactly(stream_, 4);
    dataRead_ = true;
    return data;
}

}  // namespace kq::image

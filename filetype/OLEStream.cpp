/*
 * Reads and writes one stream of a compound storage, with separate handles for the two directions.
 * A failed open or create returns false, while later calls throw IOException on a bad result or a
 * missing handle.
 */
#include "filetype/OLEStream.h"

#include "cfb/Storage.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "filetype/OLEStorage.h"

namespace kq::filetype {

namespace {

void check(int32_t result, const char* step) {
    // Stricter than a failure test: a success code other than S_OK throws as well.
    if (result != hr::S_OK) throw IOException(std::make_unique<HRESULTErrorDetail>(result, step));
}

cfb::Stream& require(const std::unique_ptr<cfb::Stream>& stream, const char* step) {
    if (!stream) throw IOException(std::make_unique<HRESULTErrorDetail>(hr::STG_E_INVALIDHANDLE, step));
    return *stream;
}

}  // namespace

OLEStream::OLEStream() = default;
OLEStream::~OLEStream() = default;

bool OLEStream::open(const OLEStorage& storage, const std::string& name) {
    cfb::Storage& root = storage.readStorage();
    std::unique_ptr<cfb::Stream> stream;
    if (hr::failed(root.openStream(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream))) return false;
    cfb::StatStg stat;
    if (hr::failed(stream->stat(stat, cfb::STATFLAG_NONAME))) return false;
    // The members change only once both opening and stat have succeeded, so a false return keeps
    // the previous stream and its size.
    readStream_ = std::move(stream);
    size_ = stat.size;
    return true;
}

bool OLEStream::create(const OLEStorage& storage, const std::string& name) {
    cfb::Storage& target = storage.writeStorage();
    std::unique_ptr<cfb::Stream> stream;
    int32_t result = target.createStream(name, cfb::STGM_CREATE | cfb::STGM_SHARE_EXCLUSIVE | cfb::STGM_WRITE, stream);
    if (result != hr::S_OK) return false;
    writeStream_ = std::move(stream);
    return true;
}

std::size_t OLEStream::read(void* buffer, std::size_t count, std::size_t* done) {
    // Returns before the handle is looked at, so a count of 0 works even on an unopened stream and
    // leaves done untouched.
    if (count == 0) return 0;
    std::size_t n = 0;
    check(require(readStream_, "reading stream").read(buffer, count, &n), "reading stream");
    // A short read is fine, but no bytes at all means the end: with 100 bytes left, asking for 512
    // returns 100 and the next call throws.
    if (n == 0) throw IOException(std::make_unique<HRESULTErrorDetail>(0, "reading 0 bytes from stream"));
    if (done) *done = n;
    return n;
}

void OLEStream::seek(uint32_t offset, int origin) {
    check(require(readStream_, "setting seek pointer").seek(offset, origin, nullptr), "setting seek pointer");
}

uint32_t OLEStream::tell() {
    uint64_t position = 0;
    // Origin 1 is the current position, so moving by 0 changes nothing and only reports where the
    // pointer is.
    check(require(readStream_, "getting seek pointer").seek(0, 1, &position), "getting seek pointer");
    return static_cast<uint32_t>(position);
}

bool OLEStream::hasAtLeast(int32_t count) const {
    // Compared in full width: a 32-bit signed comparison would call streams of 2 GB and more short.
    return count <= 0 || static_cast<uint64_t>(count) <= size_;
}

void OLEStream::write(const void* buffer, std::size_t count) {
    check(require(writeStream_, "writing stream").write(buffer, count, nullptr), "writing stream");
}

}  // namespace kq::filetype

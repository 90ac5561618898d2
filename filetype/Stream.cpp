/*
 * Ties a stream name to one OLEStream and turns a false from its open or create into an
 * IOException that carries the name. The remaining calls pass straight through, with the
 * OLEStream's own exceptions.
 */
#include "filetype/Stream.h"

#include "common/Exception.h"

namespace kq::filetype {

Stream::Stream(std::string name) : name_(std::move(name)) {}
Stream::~Stream() = default;

void Stream::create(const OLEStorage& storage) {
    if (!stream_.create(storage, name_)) throw IOException(Exception::text("Error creating stream [" + name_ + "]"));
}

void Stream::open(const OLEStorage& storage) {
    if (!stream_.open(storage, name_)) throw IOException(Exception::text("Error opening stream [" + name_ + "]"));
}

std::size_t Stream::read(void* buffer, std::size_t count) { return stream_.read(buffer, count); }
void Stream::seek(uint32_t offset, int origin) { stream_.seek(offset, origin); }
bool Stream::hasAtLeast(int32_t count) const { return stream_.hasAtLeast(count); }
uint32_t Stream::tell() { return stream_.tell(); }
// Reports the read side only: after create alone it is still false.
bool Stream::isOpen() const { return stream_.isOpen(); }
void Stream::write(const void* buffer, std::size_t count) { stream_.write(buffer, count); }

}  // namespace kq::filetype

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kq {

namespace cfb {
class Stream;
}

}  // namespace kq

namespace kq::filetype {

class OLEStorage;

// One stream of an OLEStorage, opened for reading (or created for writing in a write storage).
// The storage must outlive it.
class OLEStream {
public:
    OLEStream();
    virtual ~OLEStream();
    OLEStream(const OLEStream&) = delete;
    OLEStream& operator=(const OLEStream&) = delete;

    // False when the storage has no such stream; that is not an error.
    bool open(const OLEStorage& storage, const std::string& name);
    bool create(const OLEStorage& storage, const std::string& name);
    // Throws IOException at the end of the stream; a count of 0 reads nothing.
    std::size_t read(void* buffer, std::size_t count, std::size_t* done = nullptr);
    void seek(uint32_t offset, int origin);
    uint32_t tell();
    bool hasAtLeast(int32_t count) const;
    bool isOpen() const { return readStream_ != nullptr; }
    void write(const void* buffer, std::size_t count);
    uint64_t size() const { return size_; }

private:
    std::unique_ptr<cfb::Stream> readStream_;
    std::unique_ptr<cfb::Stream> writeStream_;
    uint64_t size_ = 0;
};

}  // namespace kq::filetype

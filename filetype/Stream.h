#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "filetype/OLEStream.h"

namespace kq::filetype {

class OLEStorage;

// A named stream of an OLEStorage whose open and create failures are exceptions.
class Stream {
public:
    explicit Stream(std::string name);
    virtual ~Stream();

    // Throw IOException "Error creating stream [name]" / "Error opening stream [name]".
    virtual void create(const OLEStorage& storage);
    virtual const std::string& name() const { return name_; }
    virtual void open(const OLEStorage& storage);
    virtual std::size_t read(void* buffer, std::size_t count);
    virtual void seek(uint32_t offset, int origin);
    virtual bool hasAtLeast(int32_t count) const;
    virtual uint32_t tell();
    virtual bool isOpen() const;
    virtual void write(const void* buffer, std::size_t count);

private:
    OLEStream stream_;
    std::string name_;
};

}  // namespace kq::filetype

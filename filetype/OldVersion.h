#pragma once

namespace kq::filetype {

class OLEStorage;

// Recognises a PowerPoint 4.0 file by its streams: constructing one over such a storage
// throws OldVersionException; any other storage passes.
class OldVersion {
public:
    explicit OldVersion(const OLEStorage& storage);
    virtual ~OldVersion() = default;
};

}  // namespace kq::filetype

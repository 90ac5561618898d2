#pragma once

#include <cstdint>

namespace kq::image {

// Intrusive reference count for objects behind cheap handles. The count is a plain integer:
// handles on one object must stay on one thread.
class RCObject {
public:
    virtual ~RCObject() = default;

    void addReference() { ++referenceCount_; }
    // Deletes the object when the last reference goes.
    void removeReference() {
        if (--referenceCount_ == 0) delete this;
    }
    bool isShareable() const { return shareable_; }
    int32_t referenceCount() const { return referenceCount_; }

protected:
    RCObject() = default;
    // A copy is a new object: it starts unreferenced and shareable.
    RCObject(const RCObject&) {}
    RCObject& operator=(const RCObject&) { return *this; }

private:
    int32_t referenceCount_ = 0;
    bool shareable_ = true;
};

}  // namespace kq::image

#pragma once

#include <memory>
#include <string>

#include "cfb/PropertySet.h"
#include "cfb/Storage.h"

namespace kq {

// The user-defined property set of one compound file, for the length of one tag load or
// write. Failures throw IOException with an HRESULT detail naming the step.
class UserPropertySet {
public:
    explicit UserPropertySet(std::shared_ptr<cfb::Storage> storage);
    ~UserPropertySet();
    UserPropertySet(const UserPropertySet&) = delete;
    UserPropertySet& operator=(const UserPropertySet&) = delete;

    // The open set, or null when it is absent and create is false. A missing set is created
    // with Unicode strings.
    std::shared_ptr<cfb::PropertyStorage> OpenPropertyStorage(bool create);
    // False when the set or the property is absent.
    bool ReadProperty(const std::string& name, cfb::PropValue& value);
    // Strings are stored in the set's own form: code-page text in an ANSI set, Unicode otherwise.
    void WriteProperty(const std::string& name, const cfb::PropValue& value);
    void Commit();

private:
    void Release() noexcept;

    std::shared_ptr<cfb::Storage> storage_;
    std::unique_ptr<cfb::PropertySetStorage> propertySetStorage_;
    std::shared_ptr<cfb::PropertyStorage> propertyStorage_;
    bool ansi_ = false;
};

}  // namespace kq

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cfb/PropertySet.h"
#include "cfb/Storage.h"

namespace kq::filetag {

// The user-defined property set of one compound file, for the length of one tag load or
// write. Failures throw IOException with an HRESULT detail naming the step.
class UserPropertySet {
public:
    explicit UserPropertySet(std::shared_ptr<cfb::Storage> storage);
    ~UserPropertySet();
    UserPropertySet(const UserPropertySet&) = delete;
    UserPropertySet& operator=(const UserPropertySet&) = delete;

    struct Property {
        std::string name;
        cfb::PropValue value;
    };

    // The open set, or null when it is absent. A set that exists keeps its code page.
    std::shared_ptr<cfb::PropertyStorage> openPropertyStorage();
    // False when the set or the property is absent.
    bool readProperty(const std::string& name, cfb::PropValue& value);
    // Strings are stored in the set's own form: code-page text in an ANSI set, Unicode otherwise.
    // A missing set is created for them: in Windows-1252, as office suites write it and every
    // reader reads it, when each name and string fits that code page; otherwise with Unicode
    // strings.
    void writeProperties(const std::vector<Property>& properties);
    void commit();

private:
    std::shared_ptr<cfb::PropertyStorage> open(bool create, uint32_t newSetFlags);
    void release() noexcept;

    std::shared_ptr<cfb::Storage> storage_;
    std::unique_ptr<cfb::PropertySetStorage> propertySetStorage_;
    std::shared_ptr<cfb::PropertyStorage> propertyStorage_;
    bool ansi_ = false;
};

}  // namespace kq::filetag

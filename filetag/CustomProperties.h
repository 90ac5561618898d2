#pragma once

#include <map>
#include <memory>
#include <string>

#include "common/TempFile.h"
#include "zip/ZipCompression.h"

namespace kq::filetag {

// One user-defined document property: the local name of its value element ("lpwstr") and the
// element's text. A property created by lookup has an empty type.
struct CustomProperty {
    std::string type;
    std::string value;
};

// The custom document properties part ("docProps/custom.xml") of a package. Reads the
// user-defined properties once, and on save() writes them all back in name order, creating the
// part, its relationship and its content type when the package lacks them.
class CustomProperties {
public:
    static constexpr const char* kUserDefinedFormatId = "{D5CDD505-2E9C-101B-9397-08002B2CF9AE}";
    static constexpr int kFirstPropertyId = 2;

    // The archive is not owned and must outlive this object.
    explicit CustomProperties(zip::ZipCompression& archive);
    virtual ~CustomProperties();
    CustomProperties(const CustomProperties&) = delete;
    CustomProperties& operator=(const CustomProperties&) = delete;

    // The property of that name, which the caller may change in place; an empty one is added
    // when there is none.
    std::shared_ptr<CustomProperty> getProperty(const std::string& name);
    bool hasProperty(const std::string& name);
    // Puts the part back into the archive; the archive's owner writes it to disk. Properties
    // with an empty type have no element name and are left out.
    void save();

private:
    void load();
    void addRelationship();

    zip::ZipCompression& archive_;
    std::map<std::string, std::shared_ptr<CustomProperty>> properties_;
    TempFile workingFile_;
    bool loaded_ = false;
};

}  // namespace kq::filetag

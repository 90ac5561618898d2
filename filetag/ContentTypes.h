#pragma once

#include <string>

#include "common/TempFile.h"
#include "filetag/XmlAccess.h"
#include "zip/ZipCompression.h"

namespace kq::filetag {

// The content types part of a package, read once and extended so that the package declares
// the custom properties part. The parsed document belongs to this object (it is the parser).
class ContentTypes : public XmlParser {
public:
    // The archive is not owned and must outlive this object.
    explicit ContentTypes(zip::ZipCompression& archive);

    bool hasCustomPropertiesOverride();
    // Adds an override for the custom properties content type unless one exists (for any part).
    void addCustomPropertiesOverride(const std::string& partName);
    // Appends an Override element to the parent, or to the document element when none is given.
    void addOverride(const std::string& partName, const std::string& contentType,
                     xercesc::DOMElement* parent = nullptr);
    // Puts the changed part back into the archive; the archive's owner writes it to disk.
    void save();

private:
    void load();

    zip::ZipCompression& archive_;
    TempFile workingFile_;
    xercesc::DOMDocument* document_ = nullptr;
    bool loaded_ = false;
    bool hasOverride_ = false;
};

}  // namespace kq::filetag

#pragma once

#include <string>
#include <string_view>

#include "kqpdf/PdfDocument.h"

namespace kq::pdf {

// Finds a document's tag text: the Info entry when it is not empty, else the XMP property.
class KQPDFMetadataReader {
public:
    explicit KQPDFMetadataReader(PdfDocument& document) : document_(document) {}
    virtual ~KQPDFMetadataReader() = default;

    // "" when the document has no tag.
    std::string getTag();
    // Text up to the first zero character; "" when absent or unreadable.
    std::string getInfoString(std::string_view key);
    std::string getXmpProperty(std::string_view name, std::string_view ns);

private:
    PdfDocument& document_;
};

}  // namespace kq::pdf

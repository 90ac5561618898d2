#pragma once

#include <string>
#include <string_view>

#include "kqpdf/PdfDocument.h"

namespace kq {

// Stores a document's tag text: blanks the Info entry and sets the XMP property, declaring it
// to PDF/A with an extension schema description the first time.
class KQPDFMetadataWriter {
public:
    explicit KQPDFMetadataWriter(PdfDocument& document) : document_(document) {}
    virtual ~KQPDFMetadataWriter() = default;

    bool setTag(std::string_view tagText);
    bool setProperty(std::string_view ns, std::string_view name, std::string_view value);
    bool clearInfoEntry(std::string_view name);

    // Text edits on the packet. Each finds its anchor laid out exactly as the blocks below
    // expect (lines ending in CR LF) and fails when it is not there.
    static bool ensureExtensionContainer(std::u16string& packet);
    static bool insertSchemaDescription(std::u16string& packet);

    static std::string containerBlock();
    static std::string schemaDescriptionBlock();

private:
    PdfDocument& document_;
};

}  // namespace kq

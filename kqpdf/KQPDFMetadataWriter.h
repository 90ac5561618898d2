#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kqpdf/PdfDocument.h"
#include "kqpdf/TagWriteFailure.h"
#include "kqpdf/XmpPacket.h"

namespace kq::pdf {

// Stores a document's tag text: blanks the Info entry and sets the XMP property, declared to
// PDF/A by exactly one extension schema description. The packet is edited through the XMP
// toolkit's data model, so any packet the toolkit parses takes the tag, however it is laid out.
class KQPDFMetadataWriter {
public:
    explicit KQPDFMetadataWriter(PdfDocument& document) : document_(document) {}
    virtual ~KQPDFMetadataWriter() = default;

    // On false, `failure` (when given) says why.
    bool setTag(std::string_view tagText, TagWriteFailure* failure = nullptr);
    bool setProperty(std::string_view ns, std::string_view name, std::string_view value,
                     TagWriteFailure* failure = nullptr);
    bool clearInfoEntry(std::string_view name);

    // The packet as the write stores it: the container, one schema description of the tag
    // namespace and the property `value`, serialized with CR LF line ends; nullopt when the
    // packet cannot be parsed or take them, and then `whyNot` says why.
    static std::optional<std::string> taggedPacket(std::string_view packet, std::string_view value,
                                                   std::string& whyNot);
    // The PDF/A extension container, pdfaExtension:schemas; false when the packet holds that
    // property as something other than an array.
    static bool ensureExtensionContainer(xmp::ParsedPacket& packet);
    // Leaves exactly one description of the tag namespace in the container: adds it when there
    // is none and drops repeats, which other programs' edits can leave behind.
    static bool insertSchemaDescription(xmp::ParsedPacket& packet);
    // How the serialized packet spells the property, for edits of the stored bytes.
    static std::string propertyElement(std::string_view tagText);

private:
    PdfDocument& document_;
};

}  // namespace kq::pdf

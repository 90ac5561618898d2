#pragma once

#include <memory>

class QPDF;

namespace kq {

class InputFile;

}  // namespace kq

namespace kq::pdf {

// Whether the PDF holds a digital signature. The bytes are searched for a signature dictionary's
// /ByteRange first, which finds most signatures at the cost of a read; where that finds none,
// the parsed document decides (documentHoldsSignature), since a name may be spelled with #
// escapes and a signature dictionary may sit in an object stream. Read through the file as it
// is, no further than its size.
bool pdfHoldsSignature(const std::shared_ptr<const InputFile>& file) noexcept;

// Whether the parsed document is signed: /Perms in the catalog (DocMDP or UR), or among every
// object qpdf reads, a dictionary with a /ByteRange or a signature field (/FT /Sig) with a value.
bool documentHoldsSignature(QPDF& qpdf);
// The same for a file, opened as the full rewrite opens it; false when it does not parse.
bool parsedDocumentHoldsSignature(const std::shared_ptr<const InputFile>& file) noexcept;

// The changes a certification signature (DocMDP) permits: its /P, 1 (none), 2 (forms and
// signing) or 3 (those and annotations), the lowest where several say; 0 when the document is not
// certified or does not parse. Found from /Perms /DocMDP in the catalog and from every signature
// reference with /TransformMethod /DocMDP.
int certificationPermissions(const std::shared_ptr<const InputFile>& file) noexcept;

}  // namespace kq::pdf

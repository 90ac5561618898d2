#pragma once

namespace kq {

class InputFile;

// Whether the PDF holds a digital signature: a signature dictionary's /ByteRange, which names the
// bytes the signature covers. Read through the file as it is, no further than its size.
bool pdfHoldsSignature(const InputFile& file) noexcept;

}  // namespace kq

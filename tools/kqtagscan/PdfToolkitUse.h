#pragma once

#include "kqpdf/XmpToolkit.h"

namespace kq::scan {

// Holds one use of the PDF library's XMP toolkit for a whole run. Each PDF read takes a use and
// gives it back; without this one the count falls to zero between reads, and every read then
// starts and stops the toolkit, which costs about as much as the read itself and happens under a
// lock that stalls every other PDF read. If the toolkit does not start, the reads find that out
// for themselves.
class PdfToolkitUse {
public:
    PdfToolkitUse() : held_(pdf::XmpToolkit::acquire()) {}
    ~PdfToolkitUse() {
        if (held_) pdf::XmpToolkit::release();
    }
    PdfToolkitUse(const PdfToolkitUse&) = delete;
    PdfToolkitUse& operator=(const PdfToolkitUse&) = delete;

private:
    bool held_;
};

}  // namespace kq::scan

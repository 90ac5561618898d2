#pragma once

#include <string>

#include "common/Failure.h"

namespace kq::pdf {

// Why a tag was not written. The exported functions answer only true or false; kqtagwrite, which
// links the room itself, tells its user the cause.
struct TagWriteFailure {
    enum class Cause {
        kNone,
        kNeedsPassword,
        kPermissionsDeny,        // content copying or accessibility
        kDamaged,                // beyond what qpdf repairs, or damage it would carry into the new file
        kDamagedCrossReference,  // where an incremental update would build on it
        kUnparseablePacket,
        kSystemError,
        kNotReplaced,         // the rewrite's own refusal: hard links, an owner it cannot keep, a file that changed
        kCertifiedNoChanges,  // certified with DocMDP P=1, which any update breaks
    };

    Cause cause = Cause::kNone;
    // qpdf's first warning, the reason the packet cannot be parsed, or the system's error text.
    std::string detail;
    // The errno of a kSystemError, 0 when there is none.
    int systemError = 0;

    // The first cause found is the one that stopped the write; later ones follow from it.
    void set(Cause why, std::string text) {
        if (cause != Cause::kNone) return;
        cause = why;
        detail = std::move(text);
    }
    // The failure as the programs report it: the reason (every kind of damage is kDamaged; a file
    // that is not a PDF at all only the caller can tell), the errno, what is wrong in the PDF's
    // words ("the PDF is damaged beyond repair") and the detail ("qpdf: can't find startxref").
    Failure failure() const;
    // A sentence for a person: "the PDF needs a password", "... (qpdf: can't find startxref)".
    std::string describe() const;
};

}  // namespace kq::pdf

/*
 * Turns the recorded cause of a failed tag write into the common Failure record and into one
 * sentence for a person. failure() picks the reason and the wording for the cause, and describe()
 * formats what failure() returns, so both tell the same story.
 */
#include "kqpdf/TagWriteFailure.h"

namespace kq::pdf {

Failure TagWriteFailure::failure() const {
    // withDetail is true only where the wording does not already contain the detail; otherwise
    // describe() would print it twice.
    auto worded = [this](ReadFailure reason, std::string what, bool withDetail) {
        return Failure{reason, systemError, withDetail ? detail : std::string(), std::move(what)};
    };
    switch (cause) {
        // With no cause set, control falls to the general wording after the switch.
        case Cause::kNone: break;
        case Cause::kNeedsPassword: return worded(ReadFailure::kEncrypted, "the PDF needs a password to open", false);
        case Cause::kPermissionsDeny:
            return worded(ReadFailure::kEncrypted, "the PDF's permissions deny " + detail, false);
        case Cause::kDamaged: return worded(ReadFailure::kDamaged, "the PDF is damaged beyond repair", true);
        case Cause::kDamagedCrossReference:
            return worded(ReadFailure::kDamaged,
                          "the PDF's cross-reference data is damaged, and an incremental update cannot build on it",
                          true);
        case Cause::kUnparseablePacket:
            return worded(ReadFailure::kDamaged, "the PDF's XMP packet cannot be parsed", true);
        // The system's words with the step, already one sentence.
        case Cause::kSystemError: return worded(readFailureOfErrno(systemError), detail, false);
        case Cause::kNotReplaced: return worded(ReadFailure::kNone, "the file was not replaced: " + detail, false);
        case Cause::kCertifiedNoChanges:
            return worded(ReadFailure::kNone,
                          "the PDF is certified with no changes permitted (DocMDP P=1); writing the tag would break "
                          "its certification",
                          false);
    }
    return worded(ReadFailure::kNone, "the PDF tag was not written", false);
}

std::string TagWriteFailure::describe() const {
    // A kDamaged with the detail "qpdf: can't find startxref" reads "the PDF is damaged beyond
    // repair (qpdf: can't find startxref)".
    Failure said = failure();
    return said.detail.empty() ? said.what : said.what + " (" + said.detail + ")";
}

}  // namespace kq::pdf

#include "kqpdf/TagWriteFailure.h"

namespace kq::pdf {

std::string TagWriteFailure::describe() const {
    auto withDetail = [this](const std::string& text) { return detail.empty() ? text : text + " (" + detail + ")"; };
    switch (cause) {
        case Cause::kNone: return "the PDF tag was not written";
        case Cause::kNeedsPassword: return "the PDF needs a password to open";
        case Cause::kPermissionsDeny: return "the PDF's permissions deny " + detail;
        case Cause::kDamaged: return withDetail("the PDF is damaged beyond repair");
        case Cause::kDamagedCrossReference:
            return withDetail(
                "the PDF's cross-reference data is damaged, and an incremental update cannot build on it");
        case Cause::kUnparseablePacket: return withDetail("the PDF's XMP packet cannot be parsed");
        case Cause::kSystemError: return detail;
        case Cause::kNotReplaced: return "The file was not replaced: " + detail;
        case Cause::kCertifiedNoChanges:
            return "the PDF is certified with no changes permitted (DocMDP P=1); writing the tag would break its "
                   "certification";
    }
    return "the PDF tag was not written";
}

}  // namespace kq::pdf

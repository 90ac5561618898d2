/*
 * Renders error details in two forms and reduces them to one errno. text() keeps codes and
 * context, while plainText() gives only words; both draw on the system's message where there is
 * one. systemErrno() is what Exception::failure() uses to find a reason.
 */
#include "common/ErrorDetail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/ErrnoText.h"
#include "common/HResult.h"

namespace kq {

HRESULTErrorDetail::HRESULTErrorDetail(int32_t hresult, std::string context, int originErrno)
    : hresult_(hresult), context_(std::move(context)), originErrno_(originErrno) {}

std::string HRESULTErrorDetail::text() const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(hresult_));
    std::string result = "HRESULT(";
    result += hex;
    result += ")";
    if (hr::facility(hresult_) == 7) {
        std::string message = systemCallText(hresult_, originErrno_);
        if (!message.empty()) result += " - " + message;
    }
    if (!context_.empty()) result += " - " + context_;
    return result;
}

std::string HRESULTErrorDetail::plainText() const {
    // The step's bracketed path is the file the message is about.
    std::string step = context_;
    // Only a bracket that closes the text is cut: "renaming [a.doc]" becomes "renaming", while
    // brackets followed by more words stay.
    if (std::size_t bracket = step.find(" ["); bracket != std::string::npos && step.ends_with(']')) {
        step.erase(bracket);
    }
    int error = systemErrno();
    std::string system = hr::facility(hresult_) == 7 ? systemCallText(hresult_, originErrno_)
                         : error != 0                ? errnoText(error)
                                                     : std::string();
    if (system.empty()) return step;
    return step.empty() ? system : system + ", " + step;
}

// The errno given at construction wins because it is exact; the storage codes listed here are
// matched by hand before the general conversion.
int HRESULTErrorDetail::systemErrno() const {
    if (originErrno_ != 0) return originErrno_;
    switch (hresult_) {
        case hr::STG_E_FILENOTFOUND:
        case hr::STG_E_PATHNOTFOUND: return ENOENT;
        case hr::STG_E_ACCESSDENIED: return EACCES;
        default: return hr::errnoFromHResult(hresult_);
    }
}

std::string ErrnoErrorDetail::plainText() const { return errnoText(errno_); }

std::string ErrnoErrorDetail::text() const { return "errno(" + std::to_string(errno_) + ") - " + errnoText(errno_); }

// The second detail is asked only when the first is absent or has no errno.
int DualErrorDetail::systemErrno() const {
    int first = first_ ? first_->systemErrno() : 0;
    return first != 0 ? first : (second_ ? second_->systemErrno() : 0);
}

std::string DualErrorDetail::plainText() const { return first_ ? first_->plainText() : std::string(); }

// An absent detail leaves its side empty but keeps the comma, as in "[errno(5) - ...,]".
std::string DualErrorDetail::text() const {
    std::string result = "[";
    if (first_) result += first_->text();
    result += ",";
    if (second_) result += second_->text();
    result += "]";
    return result;
}

}  // namespace kq

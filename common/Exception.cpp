/*
 * Composes an exception's text and, when no read failure was set, derives one from the detail's
 * errno.
 */
#include "common/Exception.h"

#include "common/Failure.h"

namespace kq {

std::string Exception::fullText() const {
    std::string result = message();
    if (detail_) {
        // An empty detail adds nothing, not a dangling ": ".
        std::string text = detail_->text();
        if (!text.empty()) result += ": " + text;
    }
    return result;
}

ReadFailure Exception::failure() const {
    if (failure_ != ReadFailure::kNone) return failure_;
    return detail_ ? readFailureOfErrno(detail_->systemErrno()) : ReadFailure::kNone;
}

ReadFailure currentReadFailure(ReadFailure otherwise) { return currentFailure(otherwise).reason; }

const char* Exception::what() const noexcept {
    try {
        // Kept in the exception because the returned pointer must outlive this call; the next call
        // overwrites it.
        what_ = fullText();
        return what_.c_str();
    } catch (...) {
        return "General exception";
    }
}

}  // namespace kq

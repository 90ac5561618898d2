#include "common/Exception.h"

#include <new>
#include <system_error>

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

ReadFailure currentReadFailure(ReadFailure otherwise) {
    try {
        throw;
    } catch (const Exception& e) {
        ReadFailure failure = e.failure();
        return failure != ReadFailure::kNone ? failure : otherwise;
    } catch (const std::bad_alloc&) {
        return ReadFailure::kTooLarge;
    } catch (const std::system_error& e) {
        ReadFailure failure = readFailureOfErrno(e.code().value());
        return failure != ReadFailure::kNone ? failure : otherwise;
    } catch (...) {
        return otherwise;
    }
}

const char* Exception::what() const noexcept {
    try {
        what_ = fullText();
        return what_.c_str();
    } catch (...) {
        return "General exception";
    }
}

}  // namespace kq

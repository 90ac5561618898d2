#include "common/Exception.h"

namespace kq {

std::string Exception::fullText() const {
    std::string result = message();
    if (detail_) result += ": " + detail_->text();
    return result;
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

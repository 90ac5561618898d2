#pragma once

#include <cstdint>
#include <string>

#include "common/Exception.h"

namespace kq::audit {

// Input that cannot be reported on or joined, located as "FILE:LINE: what is wrong".
class PartError : public Exception {
public:
    PartError(const std::string& file, std::uint64_t line, const std::string& what)
        : text_(file + ":" + std::to_string(line) + ": " + what) {}
    std::string message() const override { return text_; }

private:
    std::string text_;
};

}  // namespace kq::audit

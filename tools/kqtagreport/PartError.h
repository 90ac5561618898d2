#pragma once

#include <cstdint>
#include <string>

#include "common/Exception.h"

namespace kq::audit {

// Input that cannot be reported on or joined, located as "FILE:LINE: what is wrong".
class PartError : public Exception {
public:
    PartError(const std::string& file, std::uint64_t line, const std::string& what)
        : place_(file + ":" + std::to_string(line)), what_(what) {}
    std::string message() const override { return place_ + ": " + what_; }
    // "FILE:LINE", where a message names the file.
    const std::string& place() const { return place_; }
    const std::string& whatIsWrong() const { return what_; }

private:
    std::string place_;
    std::string what_;
};

}  // namespace kq::audit

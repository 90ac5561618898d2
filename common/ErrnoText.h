#pragma once

#include <string>

namespace kq {

// The system's text for an errno value, safe from several threads.
std::string errnoText(int errnoValue);

}  // namespace kq

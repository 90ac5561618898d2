#pragma once

#include <string_view>

#include "report/FileTagReader.h"

namespace kq::scan {

// The kind of a walked file by the table of kinds, with `png` also the kinds asked for on request
// (".png", which kqtagread has no row for).
kinds::ExtensionKind scanKind(std::string_view path, bool png);

}  // namespace kq::scan

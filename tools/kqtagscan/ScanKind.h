#pragma once

#include <string_view>

#include "tools/kqtagread/FileTagReader.h"

namespace kq::scan {

// The kind of a walked file: kqtagread's extension table, and with `png` also ".png" in any
// letter case, which kqtagread has no row for.
ExtensionKind scanKind(std::string_view path, bool png);

}  // namespace kq::scan

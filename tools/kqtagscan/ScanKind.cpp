/*
 * Hands both arguments unchanged to the kinds table, keeping no state.
 */
#include "tools/kqtagscan/ScanKind.h"

namespace kq::scan {

kinds::ExtensionKind scanKind(std::string_view path, bool png) { return kinds::kindOfPath(path, png); }

}  // namespace kq::scan

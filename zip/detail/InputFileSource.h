#pragma once

#include <memory>
#include <zip.h>

#include "common/InputFile.h"

namespace kq::zip::detail {

// A read-only libzip source over an open InputFile: positioned reads of its one descriptor,
// ending at the size the file had when it was opened. Returns null and fills error on failure;
// the source belongs to the caller until zip_open_from_source takes it.
zip_source_t* createInputFileSource(std::shared_ptr<const InputFile> file, zip_error_t* error);

}  // namespace kq::zip::detail

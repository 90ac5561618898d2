#pragma once

#include <filesystem>
#include <zip.h>

namespace kq::zipdetail {

// A libzip source that reads an archive file and, when libzip writes the archive back, sends the
// new bytes through a ReplacementFile: written beside the file, flushed, given its mode and
// owner, and renamed over it, with every step going through the thread's FileSystemOps.
// Returns null and fills error on failure; the source belongs to the caller until
// zip_open_from_source takes it.
zip_source_t* createReplacingFileSource(const std::filesystem::path& file, zip_error_t* error);

}  // namespace kq::zipdetail

#pragma once

#include <exception>
#include <filesystem>
#include <zip.h>

namespace kq::zip::detail {

// A libzip source that reads an archive through the descriptor it was read by (the source takes
// it over) and, when libzip writes the archive back, sends the new bytes through a
// ReplacementFile bound to that same file: written in its folder, flushed, given what its owner
// set, and renamed over it, with every step going through the thread's FileSystemOps. The
// exception that failed a write step is kept in *failure, since libzip passes on only a code.
// Returns null and fills error on failure (the descriptor is then closed); the source belongs
// to the caller until zip_open_from_source takes it.
zip_source_t* createReplacingFileSource(const std::filesystem::path& file, int fd, zip_error_t* error,
                                        std::exception_ptr* failure);

}  // namespace kq::zip::detail

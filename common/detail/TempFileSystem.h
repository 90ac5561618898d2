#pragma once

// The platform's steps of TempFile and ScopedTempFolder (common/TempFileSystem.cpp, or
// common/windows/TempFileSystem.cpp); the order of the steps, the retries and the failures
// they throw are TempFile.cpp's.

#include <filesystem>

namespace kq::tempfile {

// A file without a name in `directory`, read-write and mode 0600: its descriptor. -1 with
// `error` 0 where the system has no such files, -1 with the errno when the try failed.
int createUnnamed(const std::filesystem::path& directory, int& error);

// Removes from `directory` the named temporary files of runs that are gone, where a file shows
// whether its owner lives.
void removeAbandoned(const std::filesystem::path& directory);

enum class Attempt {
    kMade,    // `fd` and `name` hold the new file, its owner's while it is open
    kTaken,   // the name went to another file: try again with the next attempt
    kFailed,  // `error` says why
};
// One try at a new "kqv*.tmp" in `directory`, read-write and mode 0600.
Attempt createNamed(const std::filesystem::path& directory, unsigned attempt, int& fd, std::filesystem::path& name,
                    int& error);

// Closes a temporary file and, when it has one, removes its name, in the order that keeps the
// name its owner's until it is gone.
void remove(int fd, const std::filesystem::path& name, bool named) noexcept;

// A new folder "kqv*" in `directory` that only this user can enter; empty when none is made.
std::filesystem::path createFolder(const std::filesystem::path& directory);

}  // namespace kq::tempfile

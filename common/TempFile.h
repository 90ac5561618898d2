#pragma once

#include <filesystem>

namespace kq {

// Owns a uniquely named file ("kqv*.tmp", mode 0600) in the temporary directory, which honours
// TMPDIR; the destructor deletes it. Streams opened on it must be destroyed first.
class TempFile {
public:
    // Creates the file when create is true; throws TempFileCreationException.
    explicit TempFile(bool create = true);
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    std::filesystem::path path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Gives the calling thread a private folder ("kqv*", mode 0700) inside the temporary directory
// for its temporary files, for as long as it lives; the folder goes with it. Threads that create
// and delete many temporary files at once otherwise all wait on the one directory's lock, which
// on a journalled file system costs more than the reads they serve. When the folder cannot be
// made, the thread's files go to the temporary directory itself, as without this object.
class ScopedTempFolder {
public:
    ScopedTempFolder();
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

    // Empty when none could be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    const std::filesystem::path* previous_;
};

}  // namespace kq

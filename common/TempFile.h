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

}  // namespace kq

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/StopSignals.h"

namespace kq {

// Owns a temporary file (mode 0600) in the temporary directory, which honours TMPDIR. Where the
// file system allows it the file has no name, so that nothing of it outlives the process however
// that ends; path() is then "/proc/self/fd/N", for libraries that open files by name. Elsewhere
// it is a uniquely named "kqv*.tmp" that the destructor deletes, locked while it lives so that a
// later run can tell it from one left by a run that is gone. Streams opened on it must be
// destroyed first.
//
// On a thread that holds a ScopedTempFolder asking for it, a new temporary file starts out held
// in memory instead, for as long as it stays small and only the TempFile streams touch it: a
// scan reads hundreds of thousands of small parts, and creating and deleting a file for each is
// most of the cost of reading them. Asking for its path() writes it out to a real file first.
class TempFile {
public:
    // Creates the file when create is true; throws TempFileCreationException.
    explicit TempFile(bool create = true);
    virtual ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // Always the path of a real file (or empty when none was asked for); throws
    // TempFileCreationException when a file held in memory cannot be written out.
    std::filesystem::path path() const;
    // The content while the file is held in memory, else null.
    const std::string* heldContent() const { return held_ ? &*held_ : nullptr; }

    // The most a file is held in memory; past it the file is written out.
    static constexpr std::size_t kMaxHeldBytes = 1u << 20;

private:
    friend class TempFileOutputStream;
    std::string* heldForWriting() const { return held_ ? &*held_ : nullptr; }
    // Creates the real file with the held content and stops holding it.
    void writeOut() const;

    // Mutable because writing out changes where the same content lives, not the content.
    mutable std::filesystem::path path_;
    mutable int fd_ = -1;
    // Set when the file has a name to delete.
    mutable bool named_ = false;
    mutable std::unique_ptr<stop::Deferral> deferral_;
    mutable std::optional<std::string> held_;
};

// Rethrows the IOException being handled, met while writing a temporary file, as the
// TempFileCreationException of the same system error: a file that cannot take its content (a
// full or failing file system) cuts a read as short as one that cannot be made, and is no more
// the document's fault. Anything else goes on as it is. Call inside a catch block only.
[[noreturn]] void rethrowAsTempFileFailure();

// Where temporary files have names, gives the calling thread a private folder ("kqv*", mode
// 0700) inside the temporary directory for them, for as long as it lives; the folder goes with
// it. Threads that create and delete many named files at once otherwise all wait on the one
// directory's lock, which on a journalled file system costs more than the reads they serve.
// Files without a name never touch the directory, and then no folder is made. When the folder
// cannot be made, the thread's files go to the temporary directory itself.
class ScopedTempFolder {
public:
    enum class Holding { kOnDisk, kSmallInMemory };

    explicit ScopedTempFolder(Holding holding = Holding::kOnDisk);
    ~ScopedTempFolder();
    ScopedTempFolder(const ScopedTempFolder&) = delete;
    ScopedTempFolder& operator=(const ScopedTempFolder&) = delete;

    // Empty when none was needed or none could be made.
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<stop::Deferral> deferral_;
    const ScopedTempFolder* previous_;
    Holding holding_;

    friend class TempFile;
};

}  // namespace kq

#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

namespace kq {

// The file-system steps of a safe rewrite, behind one seam so that tests can make each fail.
class FileSystemOps {
public:
    virtual ~FileSystemOps() = default;
    // Each returns 0 or -1 with errno set, like the system calls they stand for.
    virtual int createExclusive(const std::string& path, int& fd);
    virtual ssize_t write(int fd, const void* buffer, std::size_t count);
    virtual int sync(int fd);
    virtual int copyPermissions(int fd, mode_t mode, uid_t owner, gid_t group);
    virtual int close(int fd);
    virtual int rename(const std::string& from, const std::string& to);
    virtual int unlink(const std::string& path);

    // The real system calls.
    static FileSystemOps& system();
    // What rewrites on this thread use: the system's, unless a test has put a ScopedFileSystemOps
    // in place.
    static FileSystemOps& current();
};

// Makes every rewrite on this thread go through other operations while it lives; tests use it
// to make a chosen step fail deep inside a writer.
class ScopedFileSystemOps {
public:
    explicit ScopedFileSystemOps(FileSystemOps& ops);
    ~ScopedFileSystemOps();
    ScopedFileSystemOps(const ScopedFileSystemOps&) = delete;
    ScopedFileSystemOps& operator=(const ScopedFileSystemOps&) = delete;

private:
    FileSystemOps* previous_;
};

// A new version of a file, written beside it and renamed over it on commit(). Symbolic links
// are resolved first, so the target is replaced and the link stays. Until commit() succeeds the
// original is untouched; a ReplacementFile destroyed uncommitted removes what it wrote.
// Failures throw IOException with an HRESULT detail naming the step.
class ReplacementFile {
public:
    explicit ReplacementFile(const std::filesystem::path& original, FileSystemOps& ops = FileSystemOps::current());
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // For libraries that write the new content themselves (qpdf): write to temporaryPath(),
    // then commit(). The descriptor stays open until commit.
    int descriptor() const { return fd_; }

    void write(const void* buffer, std::size_t count);
    // Flushes, gives the new file the original's mode (and owner where allowed), renames it over.
    void commit();

private:
    void discard() noexcept;

    FileSystemOps& ops_;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
    bool committed_ = false;
};

}  // namespace kq

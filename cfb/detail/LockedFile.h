#pragma once

#include <cstdint>
#include <filesystem>

namespace kq::cfb::detail {

// An open file descriptor with the open-file-description lock that stands for a share mode:
// denying writers takes a shared lock, an exclusive open for writing an exclusive one. Locks of
// other descriptions conflict even inside one process, as share modes do.
class LockedFile {
public:
    enum class Access { Read, ReadWrite };
    enum class Lock { None, Shared, Exclusive };

    LockedFile() = default;
    ~LockedFile();
    LockedFile(LockedFile&& other) noexcept;
    LockedFile& operator=(LockedFile&& other) noexcept;
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    // Returns S_OK or the failure as an HRESULT: STG_E_FILENOTFOUND, STG_E_SHAREVIOLATION, or
    // the code of the failed system call.
    int32_t open(const std::filesystem::path& path, Access access, Lock lock, bool create = false);
    // Takes over a descriptor (already opened by the caller) and locks it; reads stop at
    // maxSize when the file has grown past what the caller saw.
    int32_t adopt(int fd, Lock lock, uint64_t maxSize = UINT64_MAX);

    int descriptor() const { return fd_; }
    bool isOpen() const { return fd_ >= 0; }
    uint64_t size() const { return size_; }
    // Reads exactly count bytes at offset; bytes past size() read as zero, whatever the file
    // holds there now.
    // Returns S_OK or the HRESULT of the failed read.
    int32_t readAt(uint64_t offset, void* buffer, std::size_t count) const;
    void close() noexcept;

private:
    int32_t openForReading(const std::filesystem::path& path, Lock lock);
    // The platform's steps (LockedFileSystem.cpp, or windows/ there): an open for writing or
    // creating with the share mode `lock` stands for; the result for a read open that failed
    // with `error` (0 for a refusal); the lock taken on an open descriptor, and its size.
    int32_t openForWriting(const std::filesystem::path& path, Access access, Lock lock, bool create);
    static int32_t readingFailure(const std::filesystem::path& path, int error);
    int32_t lockAndMeasure(Lock lock, uint64_t maxSize);
    // Gives back a lock taken here before the descriptor closes, where closing a duplicate would
    // not (Windows: a lock belongs to the open file, which an adopted duplicate shares).
    void releaseLock() noexcept;

    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace kq::cfb::detail

#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "cfb/Types.h"

namespace kq {
class FileSystemOps;
class InputFile;
}  // namespace kq

namespace kq::cfb {

namespace detail {
class Document;
}

class Stream;
class PropertySetStorage;

// A storage of a compound file: the root, or a storage inside it. Every operation returns an
// HRESULT as the platform's structured storage does; objects handed out share the open file,
// so they stay usable after the storage that made them is gone.
class Storage {
public:
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    int32_t openStream(std::string_view name, uint32_t mode, std::unique_ptr<Stream>& out);
    // With STGM_CREATE an existing stream of that name is emptied; without it, it is an error.
    int32_t createStream(std::string_view name, uint32_t mode, std::unique_ptr<Stream>& out);
    int32_t openStorage(std::string_view name, uint32_t mode, std::unique_ptr<Storage>& out);
    int32_t createStorage(std::string_view name, uint32_t mode, std::unique_ptr<Storage>& out);
    // The names of the direct children, streams and storages.
    int32_t enumerate(std::vector<StatStg>& out) const;
    int32_t stat(StatStg& out, uint32_t statFlag) const;
    // The class id that names the application of the storage's content.
    int32_t setClass(const Guid& clsid);
    // The property sets kept in this storage's streams.
    int32_t propertySetStorage(std::unique_ptr<PropertySetStorage>& out);
    // Writes every change made through this file's objects; the file is rebuilt beside the
    // original and renamed over it, so a failure leaves the original as it was.
    int32_t commit(uint32_t flags);
    // The file beneath, by device and inode (on Windows volume serial and file index), as opened;
    // false when it cannot be told. A caller that opens the same name again can check that it is
    // still the same file.
    bool fileIdentity(std::uint64_t& device, std::uint64_t& index) const;

private:
    friend int32_t openStorage(const std::filesystem::path&, uint32_t, std::unique_ptr<Storage>&, FileSystemOps*);
    friend int32_t openStorage(const InputFile&, uint32_t, std::unique_ptr<Storage>&);
    friend int32_t createStorage(const std::filesystem::path&, uint32_t, std::unique_ptr<Storage>&, FileSystemOps*,
                                 uint16_t);
    Storage(std::shared_ptr<detail::Document> document, uint32_t entry);

    std::shared_ptr<detail::Document> document_;
    uint32_t entry_;
};

// StgOpenStorage: opens an existing compound file. The share mode becomes a lock held while
// any object of the file lives. ops, when given, is used for the rewrite on commit (tests).
int32_t openStorage(const std::filesystem::path& path, uint32_t mode, std::unique_ptr<Storage>& out,
                    FileSystemOps* ops = nullptr);
// The same over a file the caller opened: the storage reads its own descriptor of that open file
// (the lock goes with it, and is a shared one, as the file is open for reading only). A commit
// replaces the file, bound to that open file: it refuses when the name is no longer that file.
int32_t openStorage(const InputFile& file, uint32_t mode, std::unique_ptr<Storage>& out);
// StgCreateDocfile: makes a new, empty compound file of version 3 (512-byte sectors) or 4
// (4096-byte sectors), replacing any file of that name only with STGM_CREATE.
int32_t createStorage(const std::filesystem::path& path, uint32_t mode, std::unique_ptr<Storage>& out,
                      FileSystemOps* ops = nullptr, uint16_t majorVersion = 3);

// A stream inside a compound file, with its own seek pointer.
class Stream {
public:
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // S_OK with fewer bytes (or none) at the end of the stream.
    int32_t read(void* buffer, std::size_t count, std::size_t* done);
    int32_t write(const void* buffer, std::size_t count, std::size_t* done);
    // origin 0 from the start, 1 from the current position, 2 from the end.
    int32_t seek(int64_t move, int origin, uint64_t* newPosition);
    int32_t setSize(uint64_t size);
    int32_t stat(StatStg& out, uint32_t statFlag) const;

private:
    friend class Storage;
    Stream(std::shared_ptr<detail::Document> document, uint32_t entry, bool writable);

    std::shared_ptr<detail::Document> document_;
    uint32_t entry_;
    bool writable_;
    uint64_t position_ = 0;
};

}  // namespace kq::cfb

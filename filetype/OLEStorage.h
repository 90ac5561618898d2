#pragma once

#include <filesystem>
#include <memory>

namespace kq {

class InputFile;
namespace cfb {
class Storage;
}

}  // namespace kq

namespace kq::filetype {

// A compound file opened for reading, denying writers, for looking at its streams.
class OLEStorage {
public:
    OLEStorage();
    virtual ~OLEStorage();
    OLEStorage(const OLEStorage&) = delete;
    OLEStorage& operator=(const OLEStorage&) = delete;

    // Throws OLEStorageSharingException when another holder denies it, OLEStorageNotStorageException
    // for a file that is not a compound file, and Exception with the HRESULT otherwise.
    void open(const std::filesystem::path& path);
    // The same, reading a file the caller opened.
    void open(const InputFile& file);
    // Throw Exception ("Invalid read stream handle" / "Invalid write stream handle") when absent.
    cfb::Storage& readStorage() const;
    cfb::Storage& writeStorage() const;

private:
    std::unique_ptr<cfb::Storage> storage_;
    // Nothing in the system opens a storage for writing; the write side stays unreachable.
    std::unique_ptr<cfb::Storage> writeStorage_;
};

}  // namespace kq::filetype

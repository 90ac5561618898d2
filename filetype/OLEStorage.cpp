/*
 * Opens compound files for reading and turns the result codes of the cfb layer into exceptions.
 * Both open methods pass their result through check before they replace the held storage, and
 * OLEStream then reaches it through readStorage.
 */
#include "filetype/OLEStorage.h"

#include "cfb/Storage.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/InputFile.h"

namespace kq::filetype {

OLEStorage::OLEStorage() = default;

OLEStorage::~OLEStorage() {
    storage_.reset();
    if (writeStorage_) writeStorage_->commit(cfb::STGC_CONSOLIDATE);
}

namespace {

void check(int32_t result, const std::filesystem::path& path) {
    // The two codes with exception types of their own must be tested before the general failure
    // test, which would otherwise take them too.
    if (result == hr::STG_E_SHAREVIOLATION) throw OLEStorageSharingException();
    if (result == hr::STG_E_FILEALREADYEXISTS) throw OLEStorageNotStorageException();
    if (hr::failed(result)) {
        throw Exception(std::make_unique<HRESULTErrorDetail>(result, "opening storage [" + path.string() + "]"));
    }
}

}  // namespace

void OLEStorage::open(const std::filesystem::path& path) {
    std::unique_ptr<cfb::Storage> storage;
    check(cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage), path);
    // Assigned only after check has passed, so a failed open leaves an earlier storage in place.
    storage_ = std::move(storage);
}

void OLEStorage::open(const InputFile& file) {
    std::unique_ptr<cfb::Storage> storage;
    check(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage), file.path());
    storage_ = std::move(storage);
}

cfb::Storage& OLEStorage::readStorage() const {
    if (!storage_) throw Exception(Exception::text("Invalid read stream handle"));
    return *storage_;
}

cfb::Storage& OLEStorage::writeStorage() const {
    if (!writeStorage_) throw Exception(Exception::text("Invalid write stream handle"));
    return *writeStorage_;
}

}  // namespace kq::filetype

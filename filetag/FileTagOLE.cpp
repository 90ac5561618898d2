#include "filetag/FileTagOLE.h"

#include "cfb/Storage.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/TextConversion.h"
#include "filetag/UserPropertySet.h"

namespace kq {

namespace {

constexpr char kBlobProperty[] = "KQTAG";
constexpr char kTextProperty[] = "KQTAG2";

std::shared_ptr<cfb::Storage> openStorage(const std::filesystem::path& path, uint32_t mode, FileSystemOps* ops) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(path, mode, storage, ops);
    if (hr::failed(result)) throw IOException(std::make_unique<HRESULTErrorDetail>(result, "opening storage"));
    return storage;
}

std::shared_ptr<cfb::Storage> openStorage(const InputFile& file) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage);
    if (hr::failed(result)) throw IOException(std::make_unique<HRESULTErrorDetail>(result, "opening storage"));
    return storage;
}

std::optional<tagcodec::Bytes> blobOf(const cfb::PropValue& value) {
    switch (value.type) {
        case cfb::VT_LPSTR: return tagcodec::blobFromHex(value.text);
        // Unicode text goes through the ANSI code page first, as narrow text would have.
        case cfb::VT_LPWSTR: return tagcodec::blobFromHex(text::utf8ToWindows1252(value.text));
        case cfb::VT_BLOB: return value.bytes;
        default: return std::nullopt;
    }
}

}  // namespace

FileTagOLE::FileTagOLE(std::filesystem::path path, FileSystemOps* ops) : FileTagBase(std::move(path)), ops_(ops) {}

FileTagOLE::FileTagOLE(std::shared_ptr<const InputFile> file)
    : FileTagBase(file->path()), file_(std::move(file)), ops_(nullptr) {}

FileTagOLE::~FileTagOLE() = default;

void FileTagOLE::Load() {
    if (!storage_) {
        storage_ = file_ ? openStorage(*file_) : openStorage(path(), cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, ops_);
    }
    dev_t device = 0;
    ino_t inode = 0;
    if (storage_->fileIdentity(device, inode)) readFrom_.emplace(device, inode);
    UserPropertySet properties(storage_);
    cfb::PropValue value;
    if (!properties.ReadProperty(kBlobProperty, value) && !properties.ReadProperty(kTextProperty, value)) return;
    std::optional<tagcodec::Bytes> blob = blobOf(value);
    if (!blob) return;  // a property of another type hides any other: no tag
    tagcodec::TagBlob records = tagcodec::readTagBlob(*blob);
    lastOptimizedSize_ = records.size ? std::make_shared<LastOptimizedSize>(*records.size) : nullptr;
    version_ = records.version ? std::make_shared<VersionInfo>(*records.version) : nullptr;
    settings_ = records.settings ? std::make_shared<SettingsInfo>(*records.settings) : nullptr;
    kept_ = std::move(records.kept);
}

namespace {

FileTagOLE::StoredCopies storedCopies(std::shared_ptr<cfb::Storage> storage) {
    UserPropertySet properties(std::move(storage));
    FileTagOLE::StoredCopies copies;
    cfb::PropValue value;
    if (properties.ReadProperty(kBlobProperty, value)) copies.blob = blobOf(value);
    if (properties.ReadProperty(kTextProperty, value)) copies.text = blobOf(value);
    return copies;
}

}  // namespace

FileTagOLE::StoredCopies FileTagOLE::ReadStoredCopies(const std::filesystem::path& path) {
    return storedCopies(openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, nullptr));
}

FileTagOLE::StoredCopies FileTagOLE::ReadStoredCopies(const InputFile& file) { return storedCopies(openStorage(file)); }

void FileTagOLE::Write() {
    tagcodec::TagBlob records;
    if (lastOptimizedSize_) records.size = *lastOptimizedSize_;
    if (version_) records.version = *version_;
    if (settings_) records.settings = *settings_;
    records.kept = kept_;
    tagcodec::Bytes blob = tagcodec::writeTagBlob(records);
    if (blob.empty()) return;

    // The shared lock of the read would conflict with the exclusive one a write needs.
    storage_.reset();
    file_.reset();
    storage_ = openStorage(path(), cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, ops_);
    // The reopen goes by name; the name must still be the file that was read.
    dev_t device = 0;
    ino_t inode = 0;
    if (readFrom_ && (!storage_->fileIdentity(device, inode) || *readFrom_ != std::make_pair(device, inode))) {
        storage_.reset();
        throw ReplacementRefusedException(
            Exception::text("the file changed during the write [" + path().string() + "]"));
    }
    {
        UserPropertySet properties(storage_);
        properties.WriteProperty(kBlobProperty, cfb::PropValue::blob(blob));
        properties.WriteProperty(kTextProperty, cfb::PropValue::lpstr(tagcodec::blobToHex(blob)));
        properties.Commit();
    }
    // A commit that did not reach the disk must not pass for a written tag.
    int32_t result = storage_->commit(cfb::STGC_CONSOLIDATE);
    storage_.reset();
    if (hr::failed(result)) throw IOException(std::make_unique<HRESULTErrorDetail>(result, "committing storage"));
}

bool FileTagOLE::recognises(const std::filesystem::path& path) {
    std::unique_ptr<cfb::Storage> storage;
    return hr::succeeded(cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage)) && storage;
}

bool FileTagOLE::recognises(const InputFile& file) {
    std::unique_ptr<cfb::Storage> storage;
    return hr::succeeded(cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage)) && storage;
}

}  // namespace kq

#include "filetag/FileTagOLE.h"

#include <vector>

#include "cfb/Storage.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/TextConversion.h"
#include "filetag/UserPropertySet.h"

namespace kq::filetag {

namespace {

constexpr char kBlobProperty[] = "KQTAG";
constexpr char kTextProperty[] = "KQTAG2";

// A compound file that did not open: damaged, or locked by a writer; otherwise whatever the
// system call behind it says.
ReadFailure openFailure(int32_t result) {
    switch (result) {
        case hr::STG_E_DOCFILECORRUPT: return ReadFailure::kDamaged;
        case hr::STG_E_SHAREVIOLATION:
        case hr::STG_E_LOCKVIOLATION: return ReadFailure::kPermissionDenied;
        case hr::STG_E_FILEALREADYEXISTS: return ReadFailure::kNotOfItsKind;
        default: return ReadFailure::kNone;
    }
}

std::shared_ptr<cfb::Storage> openStorage(const std::filesystem::path& path, uint32_t mode, FileSystemOps* ops) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(path, mode, storage, ops);
    if (hr::failed(result)) {
        throw because(openFailure(result),
                      IOException(std::make_unique<HRESULTErrorDetail>(result, "opening storage")));
    }
    return storage;
}

std::shared_ptr<cfb::Storage> openStorage(const InputFile& file,
                                          uint32_t mode = cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(file, mode, storage);
    if (hr::failed(result)) {
        throw because(openFailure(result),
                      IOException(std::make_unique<HRESULTErrorDetail>(result, "opening storage")));
    }
    return storage;
}

// The first bytes of a stream; fewer when it is shorter or does not exist.
std::vector<uint8_t> streamStart(cfb::Storage& storage, std::string_view name, std::size_t count) {
    std::unique_ptr<cfb::Stream> stream;
    std::vector<uint8_t> bytes(count);
    std::size_t done = 0;
    if (hr::failed(storage.openStream(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream)) ||
        hr::failed(stream->read(bytes.data(), count, &done))) {
        done = 0;
    }
    bytes.resize(done);
    return bytes;
}

bool hasStream(cfb::Storage& storage, std::string_view name) {
    std::unique_ptr<cfb::Stream> stream;
    return hr::succeeded(storage.openStream(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream));
}

unsigned word(const std::vector<uint8_t>& bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? bytes[at] | unsigned{bytes[at + 1]} << 8 : 0;
}

// An Excel workbook protected by a password to open carries a FILEPASS record among the first
// records of its globals, before their end.
bool workbookIsEncrypted(cfb::Storage& storage) {
    constexpr unsigned kFilePass = 0x002F;
    constexpr unsigned kEndOfGlobals = 0x000A;
    constexpr std::size_t kLookedAt = 64 * 1024;
    for (const char* name : {"Workbook", "Book"}) {
        std::vector<uint8_t> bytes = streamStart(storage, name, kLookedAt);
        for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4 + word(bytes, at + 2)) {
            unsigned type = word(bytes, at);
            if (type == kFilePass) return true;
            if (type == kEndOfGlobals) break;
        }
    }
    return false;
}

// Whether the document's content is encrypted, so that a tag may lie where it cannot be read:
// an encrypted package (EncryptedPackage), properties moved into the encrypted part
// (EncryptedSummary), Word's fEncrypted flag, Excel's FILEPASS record, or PowerPoint's
// encrypted current-user token.
bool contentIsEncrypted(cfb::Storage& storage) {
    if (hasStream(storage, "EncryptedPackage") || hasStream(storage, "EncryptedSummary")) return true;
    constexpr unsigned kWordEncrypted = 0x0100;
    std::vector<uint8_t> fib = streamStart(storage, "WordDocument", 12);
    if ((word(fib, 0x0A) & kWordEncrypted) != 0) return true;
    if (workbookIsEncrypted(storage)) return true;
    std::vector<uint8_t> user = streamStart(storage, "Current User", 16);
    constexpr uint32_t kEncryptedToken = 0xF3D1C4DF;
    return user.size() == 16 && (word(user, 12) | word(user, 14) << 16) == kEncryptedToken;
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

void FileTagOLE::load() {
    if (!storage_) {
        storage_ = file_ ? openStorage(*file_) : openStorage(path(), cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, ops_);
    }
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    if (storage_->fileIdentity(device, index)) readFrom_.emplace(device, index);
    UserPropertySet properties(storage_);
    cfb::PropValue value;
    if (!properties.readProperty(kBlobProperty, value) && !properties.readProperty(kTextProperty, value)) {
        // No tag where it is kept in the clear; in an encrypted document that says nothing.
        if (contentIsEncrypted(*storage_)) {
            throw because(ReadFailure::kEncrypted, IOException(Exception::text("the document is encrypted")));
        }
        return;
    }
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
    if (properties.readProperty(kBlobProperty, value)) copies.blob = blobOf(value);
    if (properties.readProperty(kTextProperty, value)) copies.text = blobOf(value);
    return copies;
}

}  // namespace

FileTagOLE::StoredCopies FileTagOLE::readStoredCopies(const std::filesystem::path& path) {
    return storedCopies(openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, nullptr));
}

FileTagOLE::StoredCopies FileTagOLE::readStoredCopies(const InputFile& file) { return storedCopies(openStorage(file)); }

void FileTagOLE::write() {
    tagcodec::TagBlob records;
    if (lastOptimizedSize_) records.size = *lastOptimizedSize_;
    if (version_) records.version = *version_;
    if (settings_) records.settings = *settings_;
    records.kept = kept_;
    tagcodec::Bytes blob = tagcodec::writeTagBlob(records);
    if (blob.empty()) return;

    if (file_) {
        // Through the open file that was read: the commit replaces the file only while its name
        // is still that file. The read's shared lock goes first, since not every system lets a
        // lock of the process's own become exclusive (Windows' byte-range locks do not).
        storage_.reset();
        storage_ = openStorage(*file_, cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE);
    } else {
        // The shared lock of the read would conflict with the exclusive one a write needs.
        storage_.reset();
        storage_ = openStorage(path(), cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, ops_);
        // The reopen goes by name; the name must still be the file that was read.
        std::uint64_t device = 0;
        std::uint64_t index = 0;
        if (readFrom_ && (!storage_->fileIdentity(device, index) || *readFrom_ != std::make_pair(device, index))) {
            storage_.reset();
            throw ReplacementRefusedException(
                Exception::text("the file changed during the write [" + path().string() + "]"));
        }
    }
    {
        UserPropertySet properties(storage_);
        properties.writeProperties({{kBlobProperty, cfb::PropValue::blob(blob)},
                                    {kTextProperty, cfb::PropValue::lpstr(tagcodec::blobToHex(blob))}});
        properties.commit();
    }
    // A commit that did not reach the disk must not pass for a written tag.
    int32_t result = storage_->commit(cfb::STGC_CONSOLIDATE);
    storage_.reset();
    if (hr::failed(result)) throw IOException(std::make_unique<HRESULTErrorDetail>(result, "committing storage"));
}

bool FileTagOLE::recognises(const std::filesystem::path& path) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage);
    if (hr::succeeded(result)) return storage != nullptr;
    // A damaged or locked compound file is still one: its accessor then says why it cannot be read,
    // rather than the package reader saying that it is not a package.
    return result == hr::STG_E_DOCFILECORRUPT || result == hr::STG_E_SHAREVIOLATION ||
           result == hr::STG_E_LOCKVIOLATION;
}

bool FileTagOLE::recognises(const InputFile& file) {
    std::unique_ptr<cfb::Storage> storage;
    int32_t result = cfb::openStorage(file, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, storage);
    if (hr::succeeded(result)) return storage != nullptr;
    // A damaged or locked compound file is still one, as for a path.
    return result == hr::STG_E_DOCFILECORRUPT || result == hr::STG_E_SHAREVIOLATION ||
           result == hr::STG_E_LOCKVIOLATION;
}

}  // namespace kq::filetag

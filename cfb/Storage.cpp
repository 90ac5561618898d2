/*
 * Opens and creates compound files and gives handles to the storages and streams inside them. The
 * free functions lock the file, build one Document over it and return a Storage for entry 0, the
 * root. Every handle obtained from there shares that Document, keeps it alive and names its
 * element by directory entry index, so a change made through one is seen by the others. Changes
 * gather in the Document until Storage::commit writes them out, and results are returned as
 * HRESULT codes.
 */
#include "cfb/Storage.h"

#include <cerrno>
#include <system_error>

#include "cfb/PropertySet.h"
#include "cfb/detail/Document.h"
#include "cfb/detail/Guarded.h"
#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/ReplacementFile.h"
#include "common/SystemFiles.h"
#include "common/TextConversion.h"

namespace kq::cfb {

using detail::Document;
using detail::guarded;

namespace {

bool wantsWrite(uint32_t mode) { return (mode & 3) != STGM_READ; }

// Bits 4 to 6 of the mode hold the sharing choice. Denying readers needs the exclusive lock, as a
// shared one would let other readers in; denying writers needs only the shared one. Mode 0x12
// masks to 0x10, STGM_SHARE_EXCLUSIVE, while 0 and STGM_SHARE_DENY_NONE take no lock.
detail::LockedFile::Lock lockFor(uint32_t mode) {
    switch (mode & 0x70) {
        case STGM_SHARE_EXCLUSIVE:
        case STGM_SHARE_DENY_READ: return detail::LockedFile::Lock::Exclusive;
        case STGM_SHARE_DENY_WRITE: return detail::LockedFile::Lock::Shared;
        default: return detail::LockedFile::Lock::None;
    }
}

// Element names: at most 31 UTF-16 code units, none of the characters the format reserves.
bool toElementName(std::string_view name, std::u16string& out) {
    out = text::utf8ToUtf16(name);
    // The length counts UTF-16 units, not characters: 16 characters outside the basic plane make
    // 32 units and are refused. The directory entry has room for 32 units, one of them the
    // terminating zero.
    if (out.empty() || out.size() > 31) return false;
    for (char16_t c : out) {
        // Control characters pass, so streams such as "\005SummaryInformation" can be opened by
        // name.
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!') return false;
    }
    return true;
}

StatStg statOf(const Document& document, uint32_t entry, uint32_t statFlag) {
    const detail::DirEntry& e = document.entry(entry);
    StatStg stat;
    if ((statFlag & STATFLAG_NONAME) == 0) stat.name = text::utf16ToUtf8(e.name);
    // Whatever is not a stream, the root entry included, is reported as a storage of size 0.
    stat.type = e.type == detail::kTypeStream ? STGTY_STREAM : STGTY_STORAGE;
    stat.size = e.type == detail::kTypeStream ? document.streamSize(entry) : 0;
    stat.created = e.created;
    stat.modified = e.modified;
    std::copy(e.clsid.begin(), e.clsid.end(), stat.clsid.bytes.begin());
    stat.stateBits = e.stateBits;
    // The mode is that of the document, not of the handle asked: a stream opened for reading in a
    // writable document still reports STGM_READWRITE.
    stat.mode = document.writable() ? STGM_READWRITE : STGM_READ;
    return stat;
}

}  // namespace

// The access and lock are both taken from mode. The ops pointer is handed on as it is and used
// again at commit, so the object must outlive the handles; null means the current FileSystemOps at
// that time.
int32_t openStorage(const std::filesystem::path& path, uint32_t mode, std::unique_ptr<Storage>& out,
                    FileSystemOps* ops) {
    out.reset();
    return guarded([&] {
        detail::LockedFile file;
        auto access = wantsWrite(mode) ? detail::LockedFile::Access::ReadWrite : detail::LockedFile::Access::Read;
        int32_t result = file.open(path, access, lockFor(mode));
        // A refused open or lock ends here, before any Document is built on the file.
        if (hr::failed(result)) return result;
        auto document = std::make_shared<Document>(std::move(file), path, wantsWrite(mode), false);
        document->setFileSystemOps(ops);
        out.reset(new Storage(std::move(document), 0));
        return hr::S_OK;
    });
}

// Works on a duplicate of the descriptor, so the InputFile keeps its own. The lock follows mode as
// in the overload for paths.
int32_t openStorage(const InputFile& file, uint32_t mode, std::unique_ptr<Storage>& out) {
    out.reset();
    return guarded([&] {
        int fd = file.duplicate();
        // errno is read at once, before another call can change it.
        if (fd < 0) return hr::fromErrno(errno);
        detail::LockedFile locked;
        // The size is the one the file was opened with, so that no read goes past it.
        int32_t result = locked.adopt(fd, lockFor(mode), file.size());
        if (hr::failed(result)) return result;
        // Changes are written to a new file that replaces this one, so the open file is only read.
        auto document = std::make_shared<Document>(std::move(locked), file.path(), wantsWrite(mode), false);
        out.reset(new Storage(std::move(document), 0));
        return hr::S_OK;
    });
}

// Leaves a compound file without user streams on disk before the caller gets the handle. A mode
// without write access, or a major version other than 3 or 4, is refused before the disk is
// touched.
int32_t createStorage(const std::filesystem::path& path, uint32_t mode, std::unique_ptr<Storage>& out,
                      FileSystemOps* ops, uint16_t majorVersion) {
    out.reset();
    if (!wantsWrite(mode) || (majorVersion != 3 && majorVersion != 4)) return hr::STG_E_INVALIDFLAG;
    return guarded([&] {
        std::error_code ec;
        // Without STGM_CREATE an existing file is never overwritten. The error_code overload does
        // not throw: if the check itself fails it yields false, and the open below reports the
        // trouble.
        if ((mode & STGM_CREATE) == 0 && std::filesystem::exists(path, ec)) return hr::STG_E_FILEALREADYEXISTS;
        detail::LockedFile file;
        int32_t result = file.open(path, detail::LockedFile::Access::ReadWrite, lockFor(mode), true);
        if (hr::failed(result)) return result;
        auto document = std::make_shared<Document>(std::move(file), path, true, true);
        // The version and file operations must be set before the first commit, which already
        // writes the file with them.
        document->setVersion(majorVersion);
        document->setFileSystemOps(ops);
        document->commit(ops ? *ops : FileSystemOps::current());
        out.reset(new Storage(std::move(document), 0));
        return hr::S_OK;
    });
}

Storage::Storage(std::shared_ptr<Document> document, uint32_t entry) : document_(std::move(document)), entry_(entry) {}

// Asks the descriptor the Document holds rather than the path, which may by now name another file.
bool Storage::fileIdentity(std::uint64_t& device, std::uint64_t& index) const {
    return fileIdentityOf(document_->descriptor(), device, index);
}
// Does not call commit(): a caller who wants the changes in the file must commit before letting
// the handles go.
Storage::~Storage() = default;

// The name is checked first, then the access, then the existence, so a malformed name gives
// STG_E_INVALIDNAME even in a read-only document. A storage of that name counts as not found.
int32_t Storage::openStream(std::string_view name, uint32_t mode, std::unique_ptr<Stream>& out) {
    out.reset();
    return guarded([&] {
        std::u16string element;
        if (!toElementName(name, element)) return hr::STG_E_INVALIDNAME;
        if (wantsWrite(mode) && !document_->writable()) return hr::STG_E_ACCESSDENIED;
        uint32_t id = document_->findChild(entry_, element);
        if (id == detail::kNoStream || document_->entry(id).type != detail::kTypeStream) return hr::STG_E_FILENOTFOUND;
        // The right to write is fixed per handle: a stream opened for reading refuses writes even
        // where the document allows them.
        out.reset(new Stream(document_, id, wantsWrite(mode)));
        return hr::S_OK;
    });
}

int32_t Storage::createStream(std::string_view name, uint32_t mode, std::unique_ptr<Stream>& out) {
    out.reset();
    return guarded([&] {
        std::u16string element;
        if (!toElementName(name, element)) return hr::STG_E_INVALIDNAME;
        if (!document_->writable() || !wantsWrite(mode)) return hr::STG_E_ACCESSDENIED;
        uint32_t id = document_->findChild(entry_, element);
        if (id != detail::kNoStream) {
            // STGM_CREATE permits emptying an existing stream but never replacing a storage, which
            // could hold a whole tree.
            if ((mode & STGM_CREATE) == 0 || document_->entry(id).type != detail::kTypeStream) {
                return hr::STG_E_FILEALREADYEXISTS;
            }
            // The entry is kept and only its content dropped, so other Stream handles on it stay
            // attached to the now empty stream, with their positions unchanged.
            document_->truncateStream(id);
        } else {
            id = document_->addEntry(entry_, std::move(element), detail::kTypeStream);
        }
        out.reset(new Stream(document_, id, true));
        return hr::S_OK;
    });
}

int32_t Storage::openStorage(std::string_view name, uint32_t mode, std::unique_ptr<Storage>& out) {
    out.reset();
    return guarded([&] {
        std::u16string element;
        if (!toElementName(name, element)) return hr::STG_E_INVALIDNAME;
        if (wantsWrite(mode) && !document_->writable()) return hr::STG_E_ACCESSDENIED;
        uint32_t id = document_->findChild(entry_, element);
        if (id == detail::kNoStream || document_->entry(id).type != detail::kTypeStorage) return hr::STG_E_FILENOTFOUND;
        // The mode is checked above but not kept: a child storage opened for reading can still
        // create elements if the document is writable.
        out.reset(new Storage(document_, id));
        return hr::S_OK;
    });
}

int32_t Storage::createStorage(std::string_view name, uint32_t mode, std::unique_ptr<Storage>& out) {
    out.reset();
    return guarded([&] {
        std::u16string element;
        if (!toElementName(name, element)) return hr::STG_E_INVALIDNAME;
        if (!document_->writable() || !wantsWrite(mode)) return hr::STG_E_ACCESSDENIED;
        // Any element of that name, stream or storage, is a conflict. Unlike in createStream,
        // STGM_CREATE makes no difference here.
        if (document_->findChild(entry_, element) != detail::kNoStream) return hr::STG_E_FILEALREADYEXISTS;
        uint32_t id = document_->addEntry(entry_, std::move(element), detail::kTypeStorage);
        out.reset(new Storage(document_, id));
        return hr::S_OK;
    });
}

// Lists the direct children only; to walk the tree, open each child storage and enumerate it in
// turn.
int32_t Storage::enumerate(std::vector<StatStg>& out) const {
    out.clear();
    return guarded([&] {
        for (uint32_t id : document_->children(entry_)) out.push_back(statOf(*document_, id, STATFLAG_DEFAULT));
        return hr::S_OK;
    });
}

int32_t Storage::stat(StatStg& out, uint32_t statFlag) const {
    return guarded([&] {
        out = statOf(*document_, entry_, statFlag);
        return hr::S_OK;
    });
}

// Sets the class id of this storage's own entry, in the Document only; commit() is needed to write
// it to the file.
int32_t Storage::setClass(const Guid& clsid) {
    if (!document_->writable()) return hr::STG_E_ACCESSDENIED;
    return guarded([&] {
        document_->setClass(entry_, clsid.bytes);
        return hr::S_OK;
    });
}

// Looks nothing up, so it succeeds even if the storage has no property set; absence shows when a
// set is opened.
int32_t Storage::propertySetStorage(std::unique_ptr<PropertySetStorage>& out) {
    out.reset(new PropertySetStorage(document_, entry_));
    return hr::S_OK;
}

// Commits the whole document, whichever storage it is called on, not just that storage's part.
// Open property sets must be committed first, since their changes are not in the Document before
// that.
int32_t Storage::commit(uint32_t /*flags*/) {
    return guarded([&] {
        // Comes before the access test, so a commit with nothing to write succeeds on a read-only
        // document too.
        if (!document_->dirty()) return hr::S_OK;
        if (!document_->writable()) return hr::STG_E_ACCESSDENIED;
        FileSystemOps* ops = document_->fileSystemOps();
        document_->commit(ops ? *ops : FileSystemOps::current());
        return hr::S_OK;
    });
}

Stream::Stream(std::shared_ptr<Document> document, uint32_t entry, bool writable)
    : document_(std::move(document)), entry_(entry), writable_(writable) {}
Stream::~Stream() = default;

// Moves the position by the bytes obtained, not by those requested. A short read still returns
// S_OK, so a caller must look at done to notice the end of the stream.
int32_t Stream::read(void* buffer, std::size_t count, std::size_t* done) {
    if (done) *done = 0;
    return guarded([&] {
        std::size_t n = document_->readStream(entry_, position_, buffer, count);
        position_ += n;
        if (done) *done = n;
        return hr::S_OK;
    });
}

int32_t Stream::write(const void* buffer, std::size_t count, std::size_t* done) {
    if (done) *done = 0;
    if (!writable_) return hr::STG_E_ACCESSDENIED;
    return guarded([&] {
        document_->writeStream(entry_, position_, buffer, count);
        // Reached only once the write has returned, so a write that throws leaves the position
        // where it was.
        position_ += count;
        if (done) *done = count;
        return hr::S_OK;
    });
}

// Origins 0, 1 and 2 count from the start, the current position and the end. A refused move leaves
// the position alone.
int32_t Stream::seek(int64_t move, int origin, uint64_t* newPosition) {
    return guarded([&] {
        int64_t base = 0;
        switch (origin) {
            case 0: base = 0; break;
            case 1: base = static_cast<int64_t>(position_); break;
            case 2: base = static_cast<int64_t>(document_->streamSize(entry_)); break;
            default: return hr::STG_E_INVALIDFUNCTION;
        }
        // The base is not negative, so adding a negative move cannot overflow, while a positive
        // one is tested before the addition. In a stream of 10 bytes, -12 from the end gives -2
        // and is refused; +5 gives 15, as positions past the end are allowed.
        if ((move < 0 && base + move < 0) || (move > 0 && base > INT64_MAX - move)) return hr::STG_E_INVALIDFUNCTION;
        position_ = static_cast<uint64_t>(base + move);
        if (newPosition) *newPosition = position_;
        return hr::S_OK;
    });
}

// The position stays as it is, so after shrinking it may lie beyond the new end.
int32_t Stream::setSize(uint64_t size) {
    if (!writable_) return hr::STG_E_ACCESSDENIED;
    return guarded([&] {
        document_->setStreamSize(entry_, size);
        return hr::S_OK;
    });
}

int32_t Stream::stat(StatStg& out, uint32_t statFlag) const {
    return guarded([&] {
        out = statOf(*document_, entry_, statFlag);
        return hr::S_OK;
    });
}

}  // namespace kq::cfb

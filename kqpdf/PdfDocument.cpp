#include "kqpdf/PdfDocument.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/Exception.h"
#include "common/HResult.h"
#include "common/InputFile.h"
#include "common/PathText.h"
#include "common/ReplacementFile.h"
#include "common/SystemFiles.h"
#include "common/TextConversion.h"
#include "kqpdf/BlockInputSource.h"
#include "kqpdf/IncrementalUpdate.h"
#include "kqpdf/PdfSignature.h"
#include "kqpdf/SimplePropertyReader.h"
#include "kqpdf/TagWriteFailure.h"
#include "kqpdf/XmpPacket.h"

namespace kq::pdf {

namespace {

// The system error behind one of our I/O exceptions; EIO when it carries none.
int systemErrno(const Exception& e) {
    if (e.detail() == nullptr || e.detail()->code() == 0) return EIO;
    int error = hr::errnoFromHResult(e.detail()->code());
    return error != 0 ? error : EIO;
}

void setFailure(TagWriteFailure* failure, TagWriteFailure::Cause cause, std::string detail) {
    if (failure != nullptr) failure->set(cause, std::move(detail));
}

void setSystemFailure(TagWriteFailure* failure, int error, const std::string& step) {
    if (failure != nullptr && failure->cause == TagWriteFailure::Cause::kNone) failure->systemError = error;
    setFailure(failure, TagWriteFailure::Cause::kSystemError, std::string(std::strerror(error)) + " (" + step + ")");
}

// Collects decoded stream data and refuses to grow past a limit, so that a compressed stream
// cannot expand without bound.
class CappedSink : public Pipeline {
public:
    CappedSink(std::string& out, std::size_t limit) : Pipeline("metadata", nullptr), out_(out), limit_(limit) {}
    void write(unsigned char const* data, size_t length) override {
        if (length > limit_ - out_.size()) {
            overflowed_ = true;
            throw std::length_error("metadata stream too large");
        }
        out_.append(reinterpret_cast<const char*>(data), length);
    }
    void finish() override {}
    bool overflowed() const { return overflowed_; }

private:
    std::string& out_;
    std::size_t limit_;
    bool overflowed_ = false;
};

// Feeds QPDFWriter's many small writes to the replacement file in large blocks. qpdf finishes
// pipelines from destructors, where an exception would end the process, so a failed write is
// remembered instead of thrown and the caller asks failed() once the writer is done.
class ReplacementSink : public Pipeline {
public:
    explicit ReplacementSink(ReplacementFile& file) : Pipeline("replacement", nullptr), file_(file) {
        buffer_.reserve(kBlock);
    }
    void write(unsigned char const* data, size_t length) override {
        if (failed_) return;
        if (buffer_.size() + length > kBlock) flush();
        if (length >= kBlock) {
            writeThrough(data, length);
            return;
        }
        buffer_.insert(buffer_.end(), data, data + length);
    }
    void finish() override { flush(); }
    bool failed() const { return failed_; }
    int error() const { return error_; }

private:
    static constexpr std::size_t kBlock = 1u << 16;
    void flush() {
        if (!buffer_.empty()) writeThrough(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    void writeThrough(unsigned char const* data, size_t length) {
        if (failed_) return;
        try {
            file_.write(data, length);
        } catch (const Exception& e) {
            failed_ = true;
            error_ = systemErrno(e);
        } catch (...) {
            failed_ = true;
        }
    }
    ReplacementFile& file_;
    std::vector<unsigned char> buffer_;
    bool failed_ = false;
    int error_ = EIO;
};

// Files up to this size are read whole, in one call, and parsed from memory: the library reads a
// file a token at a time, each read a seek and a read of the system's, which for a small file
// cost more than the parsing. Larger files are read where the parser needs them.
constexpr std::size_t kWholeReadLimit = 1u << 20;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) closeDescriptor(fd);
    }
};

// The document's file, opened once; a failure is a system error, with the errno where there is one.
std::shared_ptr<const InputFile> openInput(const std::filesystem::path& path) {
    std::string why;
    int error = 0;
    std::shared_ptr<const InputFile> file = InputFile::tryOpen(path, InputFile::Links::kFollow, why, &error);
    if (!file) throw std::system_error(error != 0 ? error : EINVAL, std::generic_category(), why);
    return file;
}

// The file's bytes as a source the document owns; null when the file is too large for that.
std::shared_ptr<InputSource> wholeFileSource(const InputFile& file) {
    if (file.size() == 0 || file.size() > kWholeReadLimit) return nullptr;
    auto buffer = std::make_unique<Buffer>(static_cast<std::size_t>(file.size()));
    ssize_t got = file.readAt(0, buffer->getBuffer(), buffer->getSize());
    if (got < 0) throw std::system_error(errno, std::generic_category(), pathText(file.path()));
    if (static_cast<std::size_t>(got) != buffer->getSize()) {
        // A file that shrank while it was read is parsed as far as it was read.
        auto shorter = std::make_unique<Buffer>(static_cast<std::size_t>(got));
        std::memcpy(shorter->getBuffer(), buffer->getBuffer(), static_cast<std::size_t>(got));
        buffer = std::move(shorter);
    }
    auto source = std::make_shared<BufferInputSource>(pathText(file.path()), buffer.get(), true);
    static_cast<void>(buffer.release());  // the source owns the buffer now
    return source;
}

std::unique_ptr<QPDF> quietQpdf(bool repair) {
    auto qpdf = std::make_unique<QPDF>();
    qpdf->setSuppressWarnings(true);
    qpdf->setAttemptRecovery(repair);
    return qpdf;
}

// Every read of the document goes through the one open file, and none past its size then.
void process(QPDF& qpdf, const std::shared_ptr<const InputFile>& file) {
    if (std::shared_ptr<InputSource> source = wholeFileSource(*file)) {
        qpdf.processInputSource(source, "");
        return;
    }
    // The library reads through its own descriptor of the same open file, a block at a time,
    // and closes it with the document.
    int shared = file->duplicate();
    if (shared < 0) throw std::system_error(errno, std::generic_category(), "cannot read the file");
    qpdf.processInputSource(std::make_shared<BlockInputSource>(shared, pathText(file->path())), "");
}

std::unique_ptr<QPDF> openQuietly(const std::shared_ptr<const InputFile>& file, bool repair) {
    std::unique_ptr<QPDF> qpdf = quietQpdf(repair);
    process(*qpdf, file);
    return qpdf;
}

std::unique_ptr<QPDF> openQuietly(const std::filesystem::path& path, bool repair) {
    return openQuietly(std::make_shared<const InputFile>(path), repair);
}

// What qpdf said first about a file it could not use: its first warning that names the damage
// ("file is damaged" alone names none), else the error itself.
std::string firstComplaint(QPDF& qpdf, const std::string& error) {
    try {
        for (const QPDFExc& warning : qpdf.getWarnings()) {
            if (warning.getMessageDetail() != "file is damaged") return "qpdf: " + warning.getMessageDetail();
        }
    } catch (...) {}
    return "qpdf: " + error;
}

std::optional<std::pair<int, int>> parseVersion(const std::string& text) {
    int major = 0;
    int minor = 0;
    const char* end = text.data() + text.size();
    auto [dot, error] = std::from_chars(text.data(), end, major);
    if (error != std::errc() || dot == end || *dot != '.') return std::nullopt;
    auto [rest, minorError] = std::from_chars(dot + 1, end, minor);
    if (minorError != std::errc() || rest != end) return std::nullopt;
    return std::make_pair(major, minor);
}

QPDFObjectHandle infoDictionary(QPDF& qpdf) {
    QPDFObjectHandle info = qpdf.getTrailer().getKey("/Info");
    return info.isDictionary() ? info : QPDFObjectHandle::newNull();
}

std::string infoText(QPDFObjectHandle& info, const std::string& key) {
    if (!info.isDictionary()) return {};
    QPDFObjectHandle entry = info.getKey(key);
    return entry.isString() ? entry.getUTF8Value() : std::string();
}

constexpr const char* kOverLimit = "it is larger than 16 MiB";

// The dictionaries, arrays and streams the trailer reaches as indirect objects, each once, as the
// writer walks them. Indirect numbers and other scalars do not count: the writer makes a stream's
// indirect /Length direct, and a reference to a missing object is null.
std::size_t reachableObjects(QPDF& pdf) {
    std::set<QPDFObjGen> seen;
    std::size_t containers = 0;
    std::vector<QPDFObjectHandle> pending{pdf.getTrailer()};
    while (!pending.empty()) {
        QPDFObjectHandle object = pending.back();
        pending.pop_back();
        bool stream = object.isStream();
        if (object.isIndirect()) {
            if (!seen.insert(object.getObjGen()).second) continue;
            if (stream || object.isDictionary() || object.isArray()) ++containers;
        }
        if (stream) object = object.getDict();
        if (object.isArray()) {
            for (QPDFObjectHandle& item : object.aitems()) pending.push_back(item);
        } else if (object.isDictionary()) {
            for (auto& [key, value] : object.ditems()) pending.push_back(value);
        }
    }
    return containers;
}

// The metadata stream's decoded bytes; "" when there is none, nullopt when it cannot be decoded,
// and then `whyNot` (when given) says why.
std::optional<std::string> metadataBytes(QPDF& qpdf, std::string* whyNot = nullptr) {
    QPDFObjectHandle metadata = qpdf.getRoot().getKey("/Metadata");
    if (!metadata.isStream()) return std::string();
    std::string bytes;
    CappedSink sink(bytes, xmp::kMaxPacketBytes);
    bool filtered = false;
    bool ok = false;
    try {
        ok = metadata.pipeStreamData(&sink, &filtered, 0, qpdf_dl_specialized, true, false);
    } catch (...) {
        ok = false;
    }
    if (!ok || sink.overflowed()) {
        if (whyNot != nullptr) {
            *whyNot = sink.overflowed() ? kOverLimit : "its metadata stream cannot be read";
        }
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<QPDF> qpdf, std::filesystem::path path, std::shared_ptr<const InputFile> file)
    : qpdf_(std::move(qpdf)), path_(std::move(path)), file_(std::move(file)) {}

PdfDocument::~PdfDocument() {
    // The library's objects may still read the file until they go.
    qpdf_.reset();
}

std::shared_ptr<const InputFile> PdfDocument::openFile(const std::filesystem::path& path,
                                                       TagWriteFailure* failure) noexcept {
    try {
        return openInput(path);
    } catch (const std::system_error& e) {
        setSystemFailure(failure, e.code().value(), "opening the file");
    } catch (const std::bad_alloc&) {
        setSystemFailure(failure, ENOMEM, "opening the file");
    } catch (...) {
        setSystemFailure(failure, EIO, "opening the file");
    }
    return nullptr;
}

std::unique_ptr<PdfDocument> PdfDocument::open(const std::filesystem::path& path, TagWriteFailure* failure) noexcept {
    std::shared_ptr<const InputFile> file = openFile(path, failure);
    return file ? open(file, failure) : nullptr;
}

std::unique_ptr<PdfDocument> PdfDocument::open(const std::shared_ptr<const InputFile>& file,
                                               TagWriteFailure* failure) noexcept {
    return openWith(file, true, failure);
}

std::unique_ptr<PdfDocument> PdfDocument::openForUpdate(const std::shared_ptr<const InputFile>& file,
                                                        TagWriteFailure* failure) noexcept {
    return openWith(file, false, failure);
}

std::unique_ptr<PdfDocument> PdfDocument::openWith(const std::shared_ptr<const InputFile>& file, bool repair,
                                                   TagWriteFailure* failure) noexcept {
    using Cause = TagWriteFailure::Cause;
    // Without repair, whatever qpdf cannot read as it stands is damage an update would build on.
    Cause damaged = repair ? Cause::kDamaged : Cause::kDamagedCrossReference;
    if (!file) {
        setSystemFailure(failure, EBADF, "reading the file");
        return nullptr;
    }
    std::unique_ptr<QPDF> qpdf;
    try {
        qpdf = quietQpdf(repair);
        process(*qpdf, file);
        return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(qpdf), file->path(), file));
    } catch (const QPDFExc& e) {
        if (e.getErrorCode() == qpdf_e_password) {
            setFailure(failure, Cause::kNeedsPassword, "");
        } else if (failure != nullptr) {
            setFailure(failure, damaged, firstComplaint(*qpdf, e.getMessageDetail()));
        }
    } catch (const QPDFSystemError& e) {
        setSystemFailure(failure, e.getErrno(), "reading the file");
    } catch (const std::system_error& e) {
        setSystemFailure(failure, e.code().value(), "opening the file");
    } catch (const std::bad_alloc&) {
        setSystemFailure(failure, ENOMEM, "reading the file");
    } catch (const std::exception& e) {
        if (failure != nullptr && qpdf) setFailure(failure, damaged, firstComplaint(*qpdf, e.what()));
    } catch (...) {
        setFailure(failure, damaged, "");
    }
    return nullptr;
}

bool PdfDocument::allowsContentCopying() noexcept {
    try {
        return qpdf_->allowExtractAll();
    } catch (...) {
        return false;
    }
}

bool PdfDocument::allowsAccessibility() noexcept {
    try {
        return qpdf_->allowAccessibility();
    } catch (...) {
        return false;
    }
}

std::optional<std::pair<int, int>> PdfDocument::version() noexcept {
    try {
        return parseVersion(qpdf_->getPDFVersion());
    } catch (...) {
        return std::nullopt;
    }
}

bool PdfDocument::isLinearized() noexcept {
    try {
        return qpdf_->isLinearized();
    } catch (...) {
        return false;
    }
}

bool PdfDocument::isEncrypted() noexcept {
    try {
        return qpdf_->isEncrypted();
    } catch (...) {
        return false;
    }
}

std::optional<std::string> PdfDocument::infoEntry(std::string_view key) noexcept {
    try {
        QPDFObjectHandle info = infoDictionary(*qpdf_);
        return infoText(info, "/" + std::string(key));
    } catch (...) {
        return std::nullopt;
    }
}

bool PdfDocument::blankInfoEntry(std::string_view key) noexcept {
    try {
        QPDFObjectHandle info = infoDictionary(*qpdf_);
        if (!info.isDictionary()) return true;
        std::string name = "/" + std::string(key);
        QPDFObjectHandle entry = info.getKey(name);
        if (entry.isString() && !entry.getStringValue().empty()) {
            info.replaceKey(name, QPDFObjectHandle::newString(""));
            blankedInfoKey_ = name;
        }
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> PdfDocument::packetBytes(TagWriteFailure* failure) {
    std::string whyNot;
    std::optional<std::string> bytes = metadataBytes(*qpdf_, &whyNot);
    if (!bytes) {
        if (whyNot == kOverLimit) {
            setFailure(failure, TagWriteFailure::Cause::kUnparseablePacket, whyNot);
        } else {
            setFailure(failure, TagWriteFailure::Cause::kDamaged, whyNot + "; " + firstComplaint(*qpdf_, whyNot));
        }
        return bytes;
    }
    // An empty stream holds no packet to keep, so it gets one from the Info dictionary too.
    if (!bytes || !bytes->empty()) return bytes;
    QPDFObjectHandle info = infoDictionary(*qpdf_);
    xmp::DocumentInfo fields{
        infoText(info, "/Title"),        infoText(info, "/Author"),  infoText(info, "/Subject"),
        infoText(info, "/Keywords"),     infoText(info, "/Creator"), infoText(info, "/Producer"),
        infoText(info, "/CreationDate"), infoText(info, "/ModDate"),
    };
    return xmp::packetFromInfo(fields);
}

void PdfDocument::storePacket(const std::string& bytes) {
    QPDFObjectHandle root = qpdf_->getRoot();
    QPDFObjectHandle metadata = root.getKey("/Metadata");
    if (metadata.isStream()) {
        metadata.replaceStreamData(bytes, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    } else {
        QPDFObjectHandle stream = qpdf_->newStream(bytes);
        stream.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        stream.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        root.replaceKey("/Metadata", stream);
        madeMetadata_ = true;
    }
    storedPacket_ = bytes;
}

void PdfDocument::rememberShape() noexcept {
    if (shapeAsRead_) return;
    try {
        // The pages first: qpdf may mend the page tree as it lists it, and the objects count that.
        std::size_t pages = QPDFPageDocumentHelper(*qpdf_).getAllPages().size();
        shapeAsRead_ = Shape{pages, reachableObjects(*qpdf_), madeMetadata_};
    } catch (...) {
        // A document that cannot be walked is refused by the save.
    }
}

std::optional<std::string> PdfDocument::xmpPacket(TagWriteFailure* failure) noexcept {
    try {
        return packetBytes(failure);
    } catch (const QPDFExc& e) {
        if (failure != nullptr) {
            setFailure(failure, TagWriteFailure::Cause::kDamaged, firstComplaint(*qpdf_, e.getMessageDetail()));
        }
        return std::nullopt;
    } catch (...) {
        setFailure(failure, TagWriteFailure::Cause::kDamaged, "its metadata stream cannot be read");
        return std::nullopt;
    }
}

bool PdfDocument::setXmpPacket(const std::string& packet) noexcept {
    try {
        storePacket(packet);
        return true;
    } catch (...) {
        return false;
    }
}

std::string PdfDocument::readXmpProperty(std::string_view ns, std::string_view name) noexcept {
    try {
        std::optional<std::string> bytes = metadataBytes(*qpdf_);
        if (!bytes || !xmp::mayHoldNamespace(*bytes, ns)) return std::string();
        // Most packets need no toolkit, and so no turn at its process-wide lock.
        if (std::optional<std::string> sure = xmp::SimplePropertyReader(ns, name).read(*bytes)) return *sure;
        return xmp::property(*bytes, ns, name).value_or(std::string());
    } catch (...) {
        return std::string();
    }
}

PendingSave::PendingSave(std::unique_ptr<ReplacementFile> file, int64_t size) : file_(std::move(file)), size_(size) {}

PendingSave::~PendingSave() = default;

const std::filesystem::path& PendingSave::path() const { return file_->temporaryPath(); }

void PendingSave::requireSameTarget(const PendingSave& first) const { file_->requireSameTarget(*first.file_); }

void PendingSave::setPacketPlace(int64_t offset, std::string packet) {
    packetOffset_ = offset;
    packet_ = std::move(packet);
}

bool PendingSave::editPacketInPlace(std::string_view from, std::string_view to, TagWriteFailure* failure) noexcept {
    if (!packetOffset_) return false;
    try {
        std::optional<std::string> edited = xmp::replacedKeepingLength(packet_, from, to);
        if (!edited || edited->size() != packet_.size()) return false;
        file_->writeAt(*packetOffset_, edited->data(), edited->size());
        // The file must read back with the edited packet as its metadata; else it is not put in place.
        std::optional<std::string> stored = metadataBytes(*openQuietly(path(), false));
        if (!stored || *stored != *edited) {
            packetOffset_.reset();
            return false;
        }
        packet_ = std::move(*edited);
        return true;
    } catch (const Exception& e) {
        setSystemFailure(failure, systemErrno(e), "writing beside the file");
    } catch (...) {}
    packetOffset_.reset();
    return false;
}

bool PendingSave::commit(TagWriteFailure* failure) noexcept {
    try {
        file_->commit();
        return true;
    } catch (const ReplacementRefusedException& e) {
        setFailure(failure, TagWriteFailure::Cause::kNotReplaced, e.detail() != nullptr ? e.detail()->text() : "");
    } catch (const Exception& e) {
        setSystemFailure(failure, systemErrno(e), "replacing the file");
    } catch (...) {
        setSystemFailure(failure, EIO, "replacing the file");
    }
    return false;
}

bool PdfDocument::save(const std::filesystem::path& path, bool linearize, std::pair<int, int> version) noexcept {
    std::unique_ptr<PendingSave> pending = saveBeside(path, linearize, version);
    return pending && pending->commit();
}

std::unique_ptr<PendingSave> PdfDocument::saveBeside(const std::filesystem::path& path, bool linearize,
                                                     std::pair<int, int> version, TagWriteFailure* failure) noexcept {
    using Cause = TagWriteFailure::Cause;
    // Renaming over a file the user may not write would get around its permissions.
    if (checkWritable(path) != 0) {
        setSystemFailure(failure, errno, "the file may not be written");
        return nullptr;
    }
    rememberShape();
    if (!shapeAsRead_) {
        setFailure(failure, Cause::kDamaged, "its pages and objects cannot be listed");
        return nullptr;
    }
    try {
        // Bound to the file this document was read from, when it is the one replaced.
        int read = path == path_ ? file_->descriptor() : -1;
        auto replacement = std::make_unique<ReplacementFile>(path, FileSystemOps::current(), read);
        {
            ReplacementSink sink(*replacement);
            QPDFWriter writer(*qpdf_);
            writer.setOutputPipeline(&sink);
            writer.setPreserveEncryption(true);
            // Streams are copied as they are; only the metadata stream changes.
            writer.setCompressStreams(false);
            writer.setDecodeLevel(qpdf_dl_none);
            writer.setLinearization(linearize);
            writer.write();
            if (sink.failed()) {
                setSystemFailure(failure, sink.error(), "writing beside the file");
                return nullptr;
            }
        }
        std::optional<int64_t> packetOffset;
        std::string fault = savedCopyFault(replacement->temporaryPath(), linearize, version, packetOffset);
        if (!fault.empty()) {
            setFailure(failure, Cause::kDamaged, fault);
            return nullptr;
        }
        auto size = static_cast<int64_t>(std::filesystem::file_size(replacement->temporaryPath()));
        auto pending = std::make_unique<PendingSave>(std::move(replacement), size);
        if (packetOffset && storedPacket_) pending->setPacketPlace(*packetOffset, *storedPacket_);
        return pending;
    } catch (const ReplacementRefusedException& e) {
        setFailure(failure, Cause::kNotReplaced, e.detail() != nullptr ? e.detail()->text() : "");
    } catch (const Exception& e) {
        setSystemFailure(failure, systemErrno(e), "writing beside the file");
    } catch (const QPDFExc& e) {
        if (failure != nullptr) setFailure(failure, Cause::kDamaged, firstComplaint(*qpdf_, e.getMessageDetail()));
    } catch (const QPDFSystemError& e) {
        setSystemFailure(failure, e.getErrno(), "writing beside the file");
    } catch (const std::bad_alloc&) {
        setSystemFailure(failure, ENOMEM, "writing beside the file");
    } catch (const std::filesystem::filesystem_error& e) {
        setSystemFailure(failure, e.code().value(), "writing beside the file");
    } catch (const std::exception& e) {
        if (failure != nullptr) setFailure(failure, Cause::kDamaged, firstComplaint(*qpdf_, e.what()));
    } catch (...) {
        setFailure(failure, Cause::kDamaged, "");
    }
    return nullptr;
}

namespace {

// Where the new file holds the metadata stream's bytes as stored: they follow the stream's
// dictionary, which qpdf writes at the offset its cross-reference table gives.
std::optional<int64_t> packetOffsetIn(QPDF& copy, const std::filesystem::path& copyPath, const std::string& packet) {
    QPDFObjectHandle metadata = copy.getRoot().getKey("/Metadata");
    if (!metadata.isStream() || packet.empty()) return std::nullopt;
    std::map<QPDFObjGen, QPDFXRefEntry> xref = copy.getXRefTable();
    auto entry = xref.find(metadata.getObjGen());
    if (entry == xref.end() || entry->second.getType() != 1) return std::nullopt;
    qpdf_offset_t offset = entry->second.getOffset();
    // The dictionary before the data is small; a window of 64 KiB beyond the packet holds it.
    std::size_t window = packet.size() + (64u << 10);
    Descriptor file{openForReading(copyPath)};
    if (file.fd < 0 || offset < 0) return std::nullopt;
    std::string bytes(window, '\0');
    std::size_t done = 0;
    while (done < window) {
        ssize_t got = readAtOffset(file.fd, bytes.data() + done, window - done, static_cast<uint64_t>(offset) + done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    std::size_t at = bytes.find(packet);
    if (at == std::string::npos) return std::nullopt;
    return static_cast<int64_t>(offset) + static_cast<int64_t>(at);
}

}  // namespace

// The new file must open without repair and hold what was meant: the version asked for or a
// later one (qpdf writes the version it read, raising it only where the encryption demands), the
// same encryption, the linearization asked for, the pages and objects of the document as qpdf
// first read it (beside a metadata stream the edit added), and the metadata stream as stored.
// Damage that qpdf carried over from the original (an object that does not parse, a page without
// content streams) shows as a warning while reading it back, and such a file is not put in the
// original's place.
std::string PdfDocument::savedCopyFault(const std::filesystem::path& copyPath, bool linearize,
                                        std::pair<int, int> version, std::optional<int64_t>& packetOffset) {
    std::unique_ptr<QPDF> copy = openQuietly(copyPath, false);
    copy->getAllObjects();
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*copy).getAllPages()) {
        QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
        if (contents.isArray()) {
            for (QPDFObjectHandle& item : contents.aitems()) {
                if (!item.isStream()) return "a page's contents are not a stream";
            }
        } else if (!contents.isStream() && !contents.isNull()) {
            return "a page's contents are not a stream";
        }
    }
    if (copy->anyWarnings()) return firstComplaint(*copy, "the rewritten file does not read back cleanly");
    std::optional<std::pair<int, int>> written = parseVersion(copy->getPDFVersion());
    if (!written || *written < version) return "the rewritten file lost its PDF version";
    if (copy->isEncrypted() != isEncrypted()) return "the rewritten file lost its encryption";
    if (copy->isLinearized() != linearize) return "the rewritten file lost its linearization";
    if (QPDFPageDocumentHelper(*copy).getAllPages().size() != shapeAsRead_->pages) {
        return "the rewritten file does not have the pages qpdf read";
    }
    bool addedSince = madeMetadata_ && !shapeAsRead_->withMadeMetadata;
    if (reachableObjects(*copy) != shapeAsRead_->objects + (addedSince ? 1 : 0)) {
        return "the rewritten file does not have the objects qpdf read";
    }
    if (storedPacket_) {
        std::optional<std::string> stored = metadataBytes(*copy);
        if (!stored || *stored != *storedPacket_) return "the rewritten file lost its metadata";
        packetOffset = packetOffsetIn(*copy, copyPath, *storedPacket_);
    }
    return "";
}

namespace {

// The update's length moves the size the tag records only through that number's digit count (and
// a cross-reference stream's offset width, which grows with it), so a few rounds settle it.
constexpr int kMaxUpdateRounds = 6;

}  // namespace

std::unique_ptr<PendingSave> PdfDocument::updateBeside(const std::filesystem::path& path,
                                                       const std::function<bool(int64_t size)>& retag,
                                                       TagWriteFailure* failure) noexcept {
    using Cause = TagWriteFailure::Cause;
    if (checkWritable(path) != 0) {
        setSystemFailure(failure, errno, "the file may not be written");
        return nullptr;
    }
    try {
        return writeUpdate(path, retag, failure);
    } catch (const ReplacementRefusedException& e) {
        setFailure(failure, Cause::kNotReplaced, e.detail() != nullptr ? e.detail()->text() : "");
    } catch (const Exception& e) {
        setSystemFailure(failure, systemErrno(e), "writing beside the file");
    } catch (const QPDFExc& e) {
        if (failure != nullptr) {
            setFailure(failure, Cause::kDamagedCrossReference, firstComplaint(*qpdf_, e.getMessageDetail()));
        }
    } catch (const QPDFSystemError& e) {
        setSystemFailure(failure, e.getErrno(), "writing beside the file");
    } catch (const std::bad_alloc&) {
        setSystemFailure(failure, ENOMEM, "writing beside the file");
    } catch (const std::exception& e) {
        setFailure(failure, Cause::kDamaged, e.what());
    } catch (...) {
        setFailure(failure, Cause::kDamaged, "");
    }
    return nullptr;
}

std::unique_ptr<PendingSave> PdfDocument::writeUpdate(const std::filesystem::path& path,
                                                      const std::function<bool(int64_t size)>& retag,
                                                      TagWriteFailure* failure) {
    using Cause = TagWriteFailure::Cause;
    // The update links back to the file's last section and keeps every other object where the
    // file's own sections say it is, so all of that must hold as it stands.
    std::optional<LastXRefSection> last = findLastXRefSection(*file_);
    if (!last) {
        setFailure(failure, Cause::kDamagedCrossReference, "its last startxref names no cross-reference section");
        return nullptr;
    }
    if (!crossReferenceOffsetsHold(*qpdf_, *file_)) {
        setFailure(failure, Cause::kDamagedCrossReference, "an object is not where its cross-reference entry says");
        return nullptr;
    }
    std::size_t pages = QPDFPageDocumentHelper(*qpdf_).getAllPages().size();
    auto original = static_cast<int64_t>(file_->size());
    char lastByte = 0;
    bool endsWithLineEnd =
        file_->readAt(file_->size() - 1, &lastByte, 1) == 1 && (lastByte == '\n' || lastByte == '\r');

    int firstFree = firstFreeNumber(*qpdf_);
    std::string update;
    int64_t recorded = original;
    for (int round = 0;; ++round) {
        if (round == kMaxUpdateRounds) {
            setFailure(failure, Cause::kSystemError, "the file's size did not settle");
            return nullptr;
        }
        if (!retag(recorded)) return nullptr;
        IncrementalUpdate builder(*qpdf_, *last, original, endsWithLineEnd, firstFree);
        QPDFObjectHandle info = qpdf_->getTrailer().getKey("/Info");
        // A direct Info dictionary goes with the trailer.
        if (blankedInfoKey_ && info.isIndirect()) builder.rewrite(info);
        QPDFObjectHandle root = qpdf_->getRoot();
        QPDFObjectHandle metadata = root.getKey("/Metadata");
        if (madeMetadata_) {
            builder.add(metadata);
            builder.rewrite(root);
        } else if (storedPacket_ && metadata.isStream()) {
            builder.rewrite(metadata);
        }
        update = builder.build(recorded);
        int64_t size = original + static_cast<int64_t>(update.size());
        if (size == recorded) break;
        recorded = size;
    }
    // What the file said while it was read is what the update answers; anything qpdf had to
    // work around on the way is damage it would build on.
    if (qpdf_->anyWarnings()) {
        setFailure(failure, Cause::kDamagedCrossReference, firstComplaint(*qpdf_, "it does not read cleanly"));
        return nullptr;
    }

    auto replacement =
        std::make_unique<ReplacementFile>(path, FileSystemOps::current(), path == path_ ? file_->descriptor() : -1);
    replacement->copyFrom(file_->descriptor(), original);
    replacement->write(update.data(), update.size());
    std::string fault = updatedCopyFault(replacement->temporaryPath(), pages);
    auto size = static_cast<int64_t>(std::filesystem::file_size(replacement->temporaryPath()));
    if (fault.empty() && size != recorded) fault = "the updated file is not as long as it records";
    if (!fault.empty()) {
        setFailure(failure, Cause::kDamaged, fault);
        return nullptr;
    }
    return std::make_unique<PendingSave>(std::move(replacement), size);
}

// The updated file must open without repair, warn of nothing on the way, and hold what was meant:
// the encryption, as many pages, the metadata stream as stored and the Info entry blanked.
std::string PdfDocument::updatedCopyFault(const std::filesystem::path& copyPath, std::size_t pages) {
    std::unique_ptr<QPDF> copy = openQuietly(copyPath, false);
    if (copy->isEncrypted() != isEncrypted()) return "the updated file lost its encryption";
    if (QPDFPageDocumentHelper(*copy).getAllPages().size() != pages) return "the updated file lost pages";
    if (storedPacket_) {
        std::optional<std::string> stored = metadataBytes(*copy);
        if (!stored || *stored != *storedPacket_) return "the updated file lost its metadata";
    }
    if (blankedInfoKey_) {
        QPDFObjectHandle info = infoDictionary(*copy);
        if (!infoText(info, *blankedInfoKey_).empty()) return "the updated file kept the old Info entry";
    }
    if (copy->anyWarnings()) return firstComplaint(*copy, "the updated file does not read back cleanly");
    return "";
}

namespace {

// Whether a direct object, or one held directly in it, is a signature: a dictionary with a
// /ByteRange (a signature dictionary), or a signature field that holds a value. Direct objects
// nest at most as deep as qpdf's parser lets them; the walk stops at kMaxDepth all the same.
bool holdsSignatureDirectly(QPDFObjectHandle object, int depth) {
    constexpr int kMaxDepth = 64;
    if (depth > kMaxDepth) return false;
    if (object.isStream()) object = object.getDict();
    if (object.isDictionary()) {
        if (object.hasKey("/ByteRange")) return true;
        QPDFObjectHandle value = object.getKey("/V");
        if (object.getKey("/FT").isNameAndEquals("/Sig") && !value.isNull()) return true;
        for (auto& [key, member] : object.ditems()) {
            if (!member.isIndirect() && holdsSignatureDirectly(member, depth + 1)) return true;
        }
    } else if (object.isArray()) {
        for (QPDFObjectHandle& member : object.aitems()) {
            if (!member.isIndirect() && holdsSignatureDirectly(member, depth + 1)) return true;
        }
    }
    return false;
}

}  // namespace

bool documentHoldsSignature(QPDF& qpdf) {
    QPDFObjectHandle root = qpdf.getRoot();
    // /Perms holds DocMDP or UR signatures, which make the document signed whatever its fields say.
    if (root.isDictionary() && root.hasKey("/Perms")) return true;
    // Every object of the file, those in object streams included, each read once; names arrive
    // decoded (#61 is a), so no spelling of a key hides it.
    for (QPDFObjectHandle& object : qpdf.getAllObjects()) {
        if (holdsSignatureDirectly(object, 0)) return true;
    }
    return false;
}

int certificationPermissions(const std::shared_ptr<const InputFile>& file) noexcept {
    try {
        std::unique_ptr<QPDF> qpdf = openQuietly(file, true);
        int lowest = 0;
        // A reference's /P; a DocMDP transform without one permits level 2.
        auto note = [&lowest](QPDFObjectHandle params) {
            int level = 2;
            if (params.isDictionary() && params.getKey("/P").isInteger()) {
                long long p = params.getKey("/P").getIntValue();
                level = p >= 1 && p <= 3 ? static_cast<int>(p) : 1;
            }
            if (lowest == 0 || level < lowest) lowest = level;
        };
        auto references = [&note](QPDFObjectHandle signature) {
            if (!signature.isDictionary()) return false;
            QPDFObjectHandle list = signature.getKey("/Reference");
            if (!list.isArray()) return false;
            bool found = false;
            for (QPDFObjectHandle& reference : list.aitems()) {
                if (reference.isDictionary() && reference.getKey("/TransformMethod").isNameAndEquals("/DocMDP")) {
                    note(reference.getKey("/TransformParams"));
                    found = true;
                }
            }
            return found;
        };
        QPDFObjectHandle perms = qpdf->getRoot().getKey("/Perms");
        if (perms.isDictionary() && perms.hasKey("/DocMDP") && !references(perms.getKey("/DocMDP"))) {
            note(QPDFObjectHandle::newNull());
        }
        for (QPDFObjectHandle& object : qpdf->getAllObjects()) {
            if (object.isDictionary() && object.hasKey("/ByteRange")) references(object);
        }
        return lowest;
    } catch (...) {
        return 0;
    }
}

bool parsedDocumentHoldsSignature(const std::shared_ptr<const InputFile>& file) noexcept {
    try {
        std::unique_ptr<QPDF> qpdf = openQuietly(file, true);
        return documentHoldsSignature(*qpdf);
    } catch (...) {
        // A file that does not parse cannot be rewritten either; the write says why.
        return false;
    }
}

}  // namespace kq::pdf

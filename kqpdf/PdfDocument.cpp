#include "kqpdf/PdfDocument.h"

#include <qpdf/Buffer.hh>
#include <qpdf/BufferInputSource.hh>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exempi/xmp.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/ReplacementFile.h"
#include "common/TextConversion.h"
#include "kqpdf/BlockInputSource.h"
#include "kqpdf/SimplePropertyReader.h"
#include "kqpdf/XmpPacket.h"
#include "kqpdf/XmpToolkit.h"

namespace kq {

namespace {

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
        } catch (...) {
            failed_ = true;
        }
    }
    ReplacementFile& file_;
    std::vector<unsigned char> buffer_;
    bool failed_ = false;
};

// Files up to this size are read whole, in one call, and parsed from memory: the library reads a
// file a token at a time, each read a seek and a read of the system's, which for a small file
// cost more than the parsing. Larger files are read where the parser needs them.
constexpr std::size_t kWholeReadLimit = 1u << 20;

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The file opened for reading, non-blocking so that a FIFO cannot stall the open, and only when
// it is a regular file; throws otherwise.
int openForReading(const std::filesystem::path& path) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        throw std::runtime_error("not a readable regular file");
    }
    ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
    return std::exchange(file.fd, -1);
}

// The file's bytes as a source the document owns; null when the file is too large for that or
// cannot be read here, so that the library reads it itself through the same descriptor.
std::shared_ptr<InputSource> wholeFileSource(int fd, const std::string& name) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kWholeReadLimit) {
        return nullptr;
    }
    auto buffer = std::make_unique<Buffer>(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < buffer->getSize()) {
        ssize_t got = ::pread(fd, buffer->getBuffer() + done, buffer->getSize() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    // A file that shrank while it was read is read by the library as it now is.
    if (done != buffer->getSize()) return nullptr;
    auto source = std::make_shared<BufferInputSource>(name, buffer.get(), true);
    static_cast<void>(buffer.release());  // the source owns the buffer now
    return source;
}

std::unique_ptr<QPDF> openQuietly(int fd, const std::string& name, bool repair) {
    auto qpdf = std::make_unique<QPDF>();
    qpdf->setSuppressWarnings(true);
    qpdf->setAttemptRecovery(repair);
    if (std::shared_ptr<InputSource> source = wholeFileSource(fd, name)) {
        qpdf->processInputSource(source, "");
        return qpdf;
    }
    // The library reads through its own descriptor of the same open file, a block at a time,
    // and closes it with the document.
    int shared = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (shared < 0) throw std::runtime_error("cannot read the file");
    qpdf->processInputSource(std::make_shared<BlockInputSource>(shared, name), "");
    return qpdf;
}

std::unique_ptr<QPDF> openQuietly(const std::filesystem::path& path, bool repair) {
    Descriptor file{openForReading(path)};
    return openQuietly(file.fd, path.string(), repair);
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

// The metadata stream's decoded bytes; "" when there is none, nullopt when it cannot be decoded.
std::optional<std::string> metadataBytes(QPDF& qpdf) {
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
    if (!ok || sink.overflowed()) return std::nullopt;
    return bytes;
}

}  // namespace

PdfDocument::PdfDocument(std::unique_ptr<QPDF> qpdf, std::filesystem::path path, int fd)
    : qpdf_(std::move(qpdf)), path_(std::move(path)), fd_(fd) {}

PdfDocument::~PdfDocument() {
    // The library's objects may still read the file until they go.
    qpdf_.reset();
    if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<PdfDocument> PdfDocument::open(const std::filesystem::path& path) noexcept {
    try {
        Descriptor file{openForReading(path)};
        std::unique_ptr<QPDF> qpdf = openQuietly(file.fd, path.string(), true);
        return std::unique_ptr<PdfDocument>(new PdfDocument(std::move(qpdf), path, std::exchange(file.fd, -1)));
    } catch (...) {
        return nullptr;
    }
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
        if (entry.isString() && !entry.getStringValue().empty()) info.replaceKey(name, QPDFObjectHandle::newString(""));
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> PdfDocument::packetBytes() {
    std::optional<std::string> bytes = metadataBytes(*qpdf_);
    if (!bytes || !bytes->empty()) return bytes;
    if (qpdf_->getRoot().getKey("/Metadata").isStream()) return bytes;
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
    }
    storedPacket_ = bytes;
}

std::optional<std::u16string> PdfDocument::xmpPacket() noexcept {
    try {
        std::optional<std::string> bytes = packetBytes();
        if (!bytes || !text::isValidUtf8(*bytes)) return std::nullopt;
        return text::utf8ToUtf16(*bytes);
    } catch (...) {
        return std::nullopt;
    }
}

bool PdfDocument::setXmpPacket(std::u16string_view packet) noexcept {
    try {
        storePacket(text::utf16ToUtf8(packet));
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> PdfDocument::xmpProperty(std::string_view ns, std::string_view name) noexcept {
    try {
        std::optional<std::string> bytes = metadataBytes(*qpdf_);
        if (!bytes) return std::nullopt;
        if (bytes->empty()) return std::string();
        return xmp::property(*bytes, ns, name);
    } catch (...) {
        return std::nullopt;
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

bool PdfDocument::setXmpProperty(std::string_view ns, std::string_view prefix, std::string_view name,
                                 std::string_view value) noexcept {
    try {
        std::optional<std::string> bytes = packetBytes();
        if (!bytes || bytes->empty()) return false;
        XmpErrorsMuted muted;
        XmpStringPtr registered = xmp_string_new();
        if (registered == nullptr) return false;
        // A no-op for a namespace the toolkit already knows.
        bool known = xmp_register_namespace(std::string(ns).c_str(), std::string(prefix).c_str(), registered);
        xmp_string_free(registered);
        if (!known) return false;
        std::optional<std::string> updated = xmp::withProperty(*bytes, ns, name, value);
        if (!updated) return false;
        storePacket(*updated);
        return true;
    } catch (...) {
        return false;
    }
}

PendingSave::PendingSave(std::unique_ptr<ReplacementFile> file, int64_t size) : file_(std::move(file)), size_(size) {}

PendingSave::~PendingSave() = default;

const std::filesystem::path& PendingSave::path() const { return file_->temporaryPath(); }

void PendingSave::requireSameTarget(const PendingSave& first) const { file_->requireSameTarget(*first.file_); }

bool PendingSave::commit() noexcept {
    try {
        file_->commit();
        return true;
    } catch (...) {
        return false;
    }
}

bool PdfDocument::save(const std::filesystem::path& path, bool linearize, std::pair<int, int> version) noexcept {
    std::unique_ptr<PendingSave> pending = saveBeside(path, linearize, version);
    return pending && pending->commit();
}

std::unique_ptr<PendingSave> PdfDocument::saveBeside(const std::filesystem::path& path, bool linearize,
                                                     std::pair<int, int> version) noexcept {
    try {
        // Bound to the file this document was read from, when it is the one replaced.
        int read = path == path_ ? fd_ : -1;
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
            if (sink.failed()) return nullptr;
        }
        if (!savedCopyIsSound(replacement->temporaryPath(), linearize, version)) return nullptr;
        auto size = static_cast<int64_t>(std::filesystem::file_size(replacement->temporaryPath()));
        return std::make_unique<PendingSave>(std::move(replacement), size);
    } catch (...) {
        return nullptr;
    }
}

// The new file must open without repair and hold what was meant: the version asked for or a
// later one (qpdf writes the version it read, raising it only where the encryption demands), the
// same encryption, the linearization
// asked for, as many pages, and the metadata stream as stored. Damage that qpdf carried over
// from the original (an object that does not parse, a page without content streams) shows as
// a warning while reading it back, and such a file is not put in the original's place.
bool PdfDocument::savedCopyIsSound(const std::filesystem::path& copyPath, bool linearize, std::pair<int, int> version) {
    std::unique_ptr<QPDF> copy = openQuietly(copyPath, false);
    copy->getAllObjects();
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(*copy).getAllPages()) {
        QPDFObjectHandle contents = page.getObjectHandle().getKey("/Contents");
        if (contents.isArray()) {
            for (QPDFObjectHandle& item : contents.aitems()) {
                if (!item.isStream()) return false;
            }
        } else if (!contents.isStream() && !contents.isNull()) {
            return false;
        }
    }
    if (copy->anyWarnings()) return false;
    std::optional<std::pair<int, int>> written = parseVersion(copy->getPDFVersion());
    if (!written || *written < version) return false;
    if (copy->isEncrypted() != isEncrypted()) return false;
    if (copy->isLinearized() != linearize) return false;
    if (QPDFPageDocumentHelper(*copy).getAllPages().size() != QPDFPageDocumentHelper(*qpdf_).getAllPages().size()) {
        return false;
    }
    if (storedPacket_) {
        std::optional<std::string> stored = metadataBytes(*copy);
        if (!stored || *stored != *storedPacket_) return false;
    }
    return true;
}

}  // namespace kq

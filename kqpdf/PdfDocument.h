#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QPDF;

namespace kq {

class InputFile;
class ReplacementFile;

}  // namespace kq

namespace kq::pdf {

struct TagWriteFailure;

// A new version of a document, written beside its target and checked, that replaces the
// target only on commit(); destroyed uncommitted, it removes itself.
class PendingSave {
public:
    PendingSave(std::unique_ptr<ReplacementFile> file, int64_t size);
    ~PendingSave();
    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;

    // Where the new version lies until the commit, and its size.
    const std::filesystem::path& path() const;
    int64_t size() const { return size_; }
    // Throws unless both replace the same file (device and inode, as read).
    void requireSameTarget(const PendingSave& first) const;
    // Records where the new file holds the metadata stream's bytes as they were stored, when it
    // holds them as they are (neither encrypted nor compressed).
    void setPacketPlace(int64_t offset, std::string packet);
    // Replaces `from`, which the packet holds once, by `to` where the new file holds the packet,
    // keeping the file's length (the packet's padding takes up the difference); false when the
    // file does not hold the packet as it is, or the edit cannot keep the length.
    bool editPacketInPlace(std::string_view from, std::string_view to, TagWriteFailure* failure = nullptr) noexcept;
    bool commit(TagWriteFailure* failure = nullptr) noexcept;

private:
    std::unique_ptr<ReplacementFile> file_;
    int64_t size_;
    std::optional<int64_t> packetOffset_;
    std::string packet_;
};

// One open PDF: qpdf for the document, the XMP toolkit for its packet. This is the whole of
// what the tag logic asks of a PDF library. No operation throws: a library error becomes an
// empty or false result. Callers hold an XmpToolkit use while a document is open.
class PdfDocument {
public:
    // Opens with repair and the empty user password; nullptr when qpdf cannot read the file,
    // including every file that needs a password, and then `failure` (when given) says why.
    static std::unique_ptr<PdfDocument> open(const std::filesystem::path& path,
                                             TagWriteFailure* failure = nullptr) noexcept;
    // The same over a file the caller opened: every read goes through it, and a save over its
    // path is bound to it.
    static std::unique_ptr<PdfDocument> open(const std::shared_ptr<const InputFile>& file,
                                             TagWriteFailure* failure = nullptr) noexcept;
    // The same without repair, for an incremental update: it builds on the file's own
    // cross-reference data, so damage there is refused (kDamagedCrossReference), not rebuilt.
    static std::unique_ptr<PdfDocument> openForUpdate(const std::shared_ptr<const InputFile>& file,
                                                      TagWriteFailure* failure = nullptr) noexcept;
    // The document's file opened as open() opens it; nullptr when it does not open, and then
    // `failure` (when given) says why, as open() would.
    static std::shared_ptr<const InputFile> openFile(const std::filesystem::path& path,
                                                     TagWriteFailure* failure = nullptr) noexcept;
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    // The two permission checks of an open; false also when the library fails.
    bool allowsContentCopying() noexcept;
    bool allowsAccessibility() noexcept;

    // The header version (major, minor).
    std::optional<std::pair<int, int>> version() noexcept;
    bool isLinearized() noexcept;
    bool isEncrypted() noexcept;

    // The Info entry decoded from its PDF text string form (PDFDocEncoding, or UTF-16BE with its
    // mark) to UTF-8; "" when absent or not a string, nullopt on a library error.
    std::optional<std::string> infoEntry(std::string_view key) noexcept;
    // Sets a non-empty string entry to the empty string; true also when there is nothing to blank.
    bool blankInfoEntry(std::string_view key) noexcept;

    // The catalog's metadata stream's bytes; for a document without one, or with an empty one, a
    // packet made from the Info dictionary. nullopt when the stream cannot be read or is over the
    // limit, and then `failure` (when given) says which.
    std::optional<std::string> xmpPacket(TagWriteFailure* failure = nullptr) noexcept;
    bool setXmpPacket(const std::string& packet) noexcept;
    // For readers, to whom an absent property and an unreadable packet are alike: "" for both,
    // and a packet that cannot hold the namespace is not parsed at all.
    std::string readXmpProperty(std::string_view ns, std::string_view name) noexcept;

    // Remembers the document as qpdf read it: its pages and the objects its trailer reaches. A
    // whole rewrite must keep them (beside a metadata stream the edit adds), for qpdf repairs a
    // damaged file as it meets the damage, and the edit or the writer can make it find pages and
    // objects that the first reading did not. Call it before the edit; a save remembers it itself
    // when the caller did not.
    void rememberShape() noexcept;

    // Writes the whole document anew beside `path`, keeping its encryption, linearized when
    // asked, and renames it over `path` once the new file has been read back and checked. The
    // new file has `version` or, where the encryption demands it, a later one.
    bool save(const std::filesystem::path& path, bool linearize, std::pair<int, int> version) noexcept;
    // The same, stopping short of the rename; nullptr when writing or checking failed, and then
    // `failure` (when given) says why.
    std::unique_ptr<PendingSave> saveBeside(const std::filesystem::path& path, bool linearize,
                                            std::pair<int, int> version, TagWriteFailure* failure = nullptr) noexcept;

    // Appends the changed objects (the Info dictionary, the metadata stream, and the catalog when
    // the stream is new) to a copy of the file as an incremental update, every byte of the
    // original kept, and checks it as saveBeside() does. `retag(size)` makes the changes for a
    // file that will be `size` bytes long; it is called again until the update's length agrees,
    // so the returned file is as long as the size last given. The document must have been opened
    // by openForUpdate() and be unchanged before the call.
    std::unique_ptr<PendingSave> updateBeside(const std::filesystem::path& path,
                                              const std::function<bool(int64_t size)>& retag,
                                              TagWriteFailure* failure = nullptr) noexcept;

private:
    static std::unique_ptr<PdfDocument> openWith(const std::shared_ptr<const InputFile>& file, bool repair,
                                                 TagWriteFailure* failure) noexcept;
    std::unique_ptr<PendingSave> writeUpdate(const std::filesystem::path& path,
                                             const std::function<bool(int64_t size)>& retag, TagWriteFailure* failure);
    std::string updatedCopyFault(const std::filesystem::path& copyPath, std::size_t pages);
    PdfDocument(std::unique_ptr<QPDF> qpdf, std::filesystem::path path, std::shared_ptr<const InputFile> file);
    std::optional<std::string> packetBytes(TagWriteFailure* failure);
    void storePacket(const std::string& bytes);
    // "" when the copy is sound, else what is wrong with it.
    std::string savedCopyFault(const std::filesystem::path& copyPath, bool linearize, std::pair<int, int> version,
                               std::optional<int64_t>& packetOffset);

    std::unique_ptr<QPDF> qpdf_;
    // The file as opened, once: a save over it is bound to its descriptor.
    std::filesystem::path path_;
    std::shared_ptr<const InputFile> file_;
    std::optional<std::string> storedPacket_;
    // What the tag changed, for an update to write again: the Info entry blanked, the metadata
    // stream made because the document had none.
    std::optional<std::string> blankedInfoKey_;
    bool madeMetadata_ = false;
    struct Shape {
        std::size_t pages = 0;
        std::size_t objects = 0;
        bool withMadeMetadata = false;  // remembered after the edit made the metadata stream
    };
    std::optional<Shape> shapeAsRead_;
};

}  // namespace kq::pdf

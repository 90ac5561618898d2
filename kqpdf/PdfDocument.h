#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class QPDF;

namespace kq {

class ReplacementFile;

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
    bool commit() noexcept;

private:
    std::unique_ptr<ReplacementFile> file_;
    int64_t size_;
};

// One open PDF: qpdf for the document, the XMP toolkit for its packet. This is the whole of
// what the tag logic asks of a PDF library. No operation throws: a library error becomes an
// empty or false result. Callers hold an XmpToolkit use while a document is open.
class PdfDocument {
public:
    // Opens with repair and the empty user password; nullptr when qpdf cannot read the file,
    // including every file that needs a password.
    static std::unique_ptr<PdfDocument> open(const std::filesystem::path& path) noexcept;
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

    // The catalog's metadata stream as text; for a document without one, a packet made from
    // the Info dictionary. nullopt when the stream cannot be decoded or is not UTF-8.
    std::optional<std::u16string> xmpPacket() noexcept;
    bool setXmpPacket(std::u16string_view packet) noexcept;
    // "" when absent; nullopt when the packet cannot be read.
    std::optional<std::string> xmpProperty(std::string_view ns, std::string_view name) noexcept;
    // For readers, to whom an absent property and an unreadable packet are alike: "" for both,
    // and a packet that cannot hold the namespace is not parsed at all.
    std::string readXmpProperty(std::string_view ns, std::string_view name) noexcept;
    bool setXmpProperty(std::string_view ns, std::string_view prefix, std::string_view name,
                        std::string_view value) noexcept;

    // Writes the whole document anew beside `path`, keeping its encryption, linearized when
    // asked, and renames it over `path` once the new file has been read back and checked. The
    // new file has `version` or, where the encryption demands it, a later one.
    bool save(const std::filesystem::path& path, bool linearize, std::pair<int, int> version) noexcept;
    // The same, stopping short of the rename; nullptr when writing or checking failed.
    std::unique_ptr<PendingSave> saveBeside(const std::filesystem::path& path, bool linearize,
                                            std::pair<int, int> version) noexcept;

private:
    PdfDocument(std::unique_ptr<QPDF> qpdf, std::filesystem::path path, int fd);
    std::optional<std::string> packetBytes();
    void storePacket(const std::string& bytes);
    bool savedCopyIsSound(const std::filesystem::path& copyPath, bool linearize, std::pair<int, int> version);

    std::unique_ptr<QPDF> qpdf_;
    // The file as opened, once: a save over it is bound to this descriptor.
    std::filesystem::path path_;
    int fd_ = -1;
    std::optional<std::string> storedPacket_;
};

}  // namespace kq

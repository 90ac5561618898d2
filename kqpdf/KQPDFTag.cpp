/*
 * Reads a PDF's tag into settings, version and lastOptimizedSize, and writes those members back as
 * text. Reading opens the document, takes the text out, closes the document and hands the text to
 * parseTagText(), whose three field parsers fill the members. Writing goes the other way:
 * tagText() builds the line, KQPDFMetadataWriter puts it into the open document, and the resulting
 * PendingSave replaces the target only on commit. prepareUpdate() appends to a copy instead of
 * rewriting, and changes lastOptimizedSize on the way.
 */
#include "kqpdf/KQPDFTag.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/InputFile.h"
#include "common/Util.h"
#include "kqpdf/KQPDFMetadataReader.h"
#include "kqpdf/KQPDFMetadataWriter.h"
#include "kqpdf/XmpToolkit.h"

namespace kq::pdf {

namespace {

// clang-format off
// Settings byte 0:  bit 7 unused (0) | 6 deletePieceInfo | 5 allowJPEG | 4 allowResizing | 3..0 level
// Settings byte 1:  amount bits 7..0
// Settings byte 2:  amount bits 15..8
// clang-format on
constexpr uint8_t kDeletePieceInfoBit = 0x40;
constexpr uint8_t kAllowJpegBit = 0x20;
constexpr uint8_t kAllowResizingBit = 0x10;
// tagText() and parseSettings() share these masks, so changing one changes the meaning of tags
// already stored in documents.
constexpr uint8_t kLevelMask = 0x0F;

// Whether the file's first kilobyte holds the "%PDF-" that begins every PDF: what tells a damaged
// PDF from a file of another kind that the library could not read either.
bool startsLikeAPdf(const InputFile& file) {
    char head[1024];
    ssize_t got = file.readAt(0, head, sizeof head);
    // A failed read gives a negative count, which the cast would turn into a huge length, so the
    // sign is tested first. The view ends at the bytes read because the rest of the buffer is
    // uninitialized.
    return got > 0 && std::string_view(head, static_cast<std::size_t>(got)).find("%PDF-") != std::string_view::npos;
}

// Why a document that did not open could not be checked; `file` is null when the file itself
// did not open.
ReadFailure readFailureOf(const InputFile* file, const TagWriteFailure& failure) {
    using Cause = TagWriteFailure::Cause;
    switch (failure.cause) {
        // Only an encrypted document can deny copying or accessibility.
        case Cause::kNeedsPassword:
        case Cause::kPermissionsDeny: return ReadFailure::kEncrypted;
        case Cause::kSystemError:
            if (ReadFailure known = readFailureOfErrno(failure.systemError); known != ReadFailure::kNone) return known;
            // Not a regular file; or the toolkit did not start, and the file was never looked at.
            return failure.systemError == EINVAL ? ReadFailure::kNotOfItsKind : ReadFailure::kDamaged;
        // With no file there are no bytes to look at, so the answer is kNotOfItsKind.
        default: return file != nullptr && startsLikeAPdf(*file) ? ReadFailure::kDamaged : ReadFailure::kNotOfItsKind;
    }
}

}  // namespace

bool KQPDFTag::read(const std::filesystem::path& path, ReadFailure* why) {
    TagWriteFailure failure;
    std::shared_ptr<const InputFile> file = PdfDocument::openFile(path, &failure);
    if (!file) {
        if (why != nullptr) *why = readFailureOf(nullptr, failure);
        return false;
    }
    return read(file, why);
}

bool KQPDFTag::read(const std::shared_ptr<const InputFile>& file, ReadFailure* why) {
    TagWriteFailure failure;
    std::unique_ptr<PdfDocument> document = openDocument(file, why != nullptr ? &failure : nullptr);
    if (!document) {
        if (why != nullptr) *why = readFailureOf(file.get(), failure);
        return false;
    }
    std::string text = KQPDFMetadataReader(*document).getTag();
    closeDocument(document);
    // From here on *why is left as the caller set it. A caller that wants to tell a missing or
    // malformed tag from an unreadable document must pass it in as kNone.
    if (text.empty()) return false;
    return parseTagText(text);
}

bool KQPDFTag::readStoredCopies(const std::filesystem::path& path, std::string& infoText, std::string& xmpText) {
    std::shared_ptr<const InputFile> file = PdfDocument::openFile(path);
    return file && readStoredCopies(file, infoText, xmpText);
}

// On false neither output string has been touched, so old contents stay in them.
bool KQPDFTag::readStoredCopies(const std::shared_ptr<const InputFile>& file, std::string& infoText,
                                std::string& xmpText) {
    std::unique_ptr<PdfDocument> document = openDocument(file);
    if (!document) return false;
    KQPDFMetadataReader reader(*document);
    infoText = reader.getInfoString(kTagPropertyName);
    xmpText = reader.getXmpProperty(kTagPropertyName, kTagNamespaceURI);
    closeDocument(document);
    return true;
}

bool KQPDFTag::write(const std::filesystem::path& path) { return writeTagText(path, tagText()); }

// The text is stored as given, without a check that parseTagText() would accept it. Source and
// target are the same path, and the file there is replaced only by the commit.
bool KQPDFTag::writeTagText(const std::filesystem::path& path, std::string_view tagText) {
    std::unique_ptr<PendingSave> pending = prepareTagText(path, path, tagText);
    return pending && pending->commit();
}

std::unique_ptr<PendingSave> KQPDFTag::prepareWrite(const std::filesystem::path& source,
                                                    const std::filesystem::path& target, TagWriteFailure* failure) {
    return prepareTagText(source, target, tagText(), failure);
}

std::unique_ptr<PendingSave> KQPDFTag::prepareTagText(const std::filesystem::path& source,
                                                      const std::filesystem::path& target, std::string_view tagText,
                                                      TagWriteFailure* failure) {
    std::shared_ptr<const InputFile> file = PdfDocument::openFile(source, failure);
    return file ? prepareTagText(file, target, tagText, failure) : nullptr;
}

std::unique_ptr<PendingSave> KQPDFTag::prepareWrite(const std::shared_ptr<const InputFile>& source,
                                                    const std::filesystem::path& target, TagWriteFailure* failure) {
    return prepareTagText(source, target, tagText(), failure);
}

std::unique_ptr<PendingSave> KQPDFTag::prepareTagText(const std::shared_ptr<const InputFile>& source,
                                                      const std::filesystem::path& target, std::string_view tagText,
                                                      TagWriteFailure* failure) {
    std::unique_ptr<PdfDocument> document = openDocument(source, failure);
    if (!document) return nullptr;
    // The shape must be taken before setTag(), because the save compares the new file's pages and
    // objects with it. A document read with 40 objects and no metadata stream must come out with
    // 41. Taken after the edit, the count would already include whatever the edit did.
    document->rememberShape();
    // qpdf keeps no document-level name atom beside the metadata, so there is none to carry
    // over around the edit.
    if (!KQPDFMetadataWriter(*document).setTag(tagText, failure)) {
        closeDocument(document);
        return nullptr;
    }
    std::unique_ptr<PendingSave> pending = saveDocumentBeside(*document, target, document->isLinearized(), failure);
    closeDocument(document);
    return pending;
}

// There is no rememberShape() here, since updateBeside() counts the pages itself and does not
// compare objects.
std::unique_ptr<PendingSave> KQPDFTag::prepareUpdate(const std::shared_ptr<const InputFile>& source,
                                                     const std::filesystem::path& target, TagWriteFailure* failure) {
    std::unique_ptr<PdfDocument> document = openDocumentForUpdate(source, failure);
    if (!document) return nullptr;
    // updateBeside() calls this once a round with the file size to record, until the size it
    // recorded is the size it gets. If the update stays 600 bytes long, a 9000-byte file is tagged
    // with 9000, then with 9600, which holds. After a failure lastOptimizedSize keeps the last
    // size tried.
    auto retag = [&](int64_t size) {
        lastOptimizedSize = size;
        return KQPDFMetadataWriter(*document).setTag(tagText(), failure);
    };
    std::unique_ptr<PendingSave> pending = document->updateBeside(target, retag, failure);
    closeDocument(document);
    return pending;
}

// The level is masked to 0..15 so that it cannot spill into the flag bits, and only the low 16
// bits of the amount are kept: 300 is 0x012C and is written as 2C01. The numbers must not be
// negative, as a minus sign would add a hyphen and parseTagText() allows exactly two.
std::string KQPDFTag::tagText() const {
    std::array<uint8_t, 3> bytes = {
        static_cast<uint8_t>((settings.deletePieceInfo ? kDeletePieceInfoBit : 0) |
                             (settings.allowJPEG ? kAllowJpegBit : 0) |
                             (settings.allowResizing ? kAllowResizingBit : 0) | (settings.level & kLevelMask)),
        static_cast<uint8_t>(settings.amount & 0xFF),
        static_cast<uint8_t>((settings.amount >> 8) & 0xFF),
    };
    std::string text;
    text += version.server ? 'S' : 'D';
    text += std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
    text += '-';
    for (uint8_t byte : bytes) util::appendHexByte(text, byte, util::HexCase::kUpper);
    text += '-';
    text += std::to_string(lastOptimizedSize);
    return text;
}

// In "D7.9.9-659600-123456" the hyphens are at 6 and 13, which gives the fields "D7.9.9", "659600"
// and "123456". The fields are parsed in that order and stored as they succeed, so a bad size
// returns false with version and settings already overwritten.
bool KQPDFTag::parseTagText(std::string_view text) {
    std::size_t first = text.find('-');
    if (first == std::string_view::npos) return false;
    std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos) return false;
    return parseVersion(text.substr(0, first)) && parseSettings(text.substr(first + 1, second - first - 1)) &&
           parseSize(text.substr(second + 1));
}

bool KQPDFTag::parseVersion(std::string_view field) {
    if (field.empty() || (field[0] != 'D' && field[0] != 'S')) return false;
    bool server = field[0] == 'S';
    std::vector<int32_t> numbers;
    std::string digits;
    for (std::size_t i = 1; i < field.size(); ++i) {
        char c = field[i];
        if (c == '.') {
            // Refuses a dot with no digits before it, as in "D7..9", and a dot that ends the
            // field.
            if (digits.empty() || i + 1 == field.size()) return false;
            // More than three numbers fail anyway; stop collecting before the count can grow.
            if (numbers.size() == 3) return false;
            numbers.push_back(util::saturatingDecimal<int32_t>(digits));
            digits.clear();
        } else if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // The last number has no dot after it to store it in the loop. "D7.9.9" leaves the loop with 7
    // and 9 stored and gains the final 9 here, while "D7.9" ends with two numbers and is refused.
    numbers.push_back(util::saturatingDecimal<int32_t>(digits));
    if (numbers.size() != 3) return false;
    version = PDFVersionInfo{numbers[0], numbers[1], numbers[2], server};
    return true;
}

bool KQPDFTag::parseSettings(std::string_view field) {
    std::vector<uint8_t> bytes;
    for (std::size_t i = 0; i < field.size(); i += 2) {
        int high = util::hexDigitValue(field[i]);
        if (high < 0) break;
        // Keeps the read of the second digit inside the field. "65960" gives two bytes and a lone
        // digit, and so fails the count below.
        if (i + 1 >= field.size()) break;
        int low = util::hexDigitValue(field[i + 1]);
        if (low < 0) break;
        // Four bytes are already too many; there is no need to keep counting.
        if (bytes.size() == 3) return false;
        bytes.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    if (bytes.size() != 3) return false;
    // Settings change only once three bytes are known. For "659600" the first byte, 0x65, gives
    // level 5, no resizing, JPEG allowed and piece info deleted.
    settings.level = bytes[0] & kLevelMask;
    settings.allowResizing = (bytes[0] & kAllowResizingBit) != 0;
    settings.allowJPEG = (bytes[0] & kAllowJpegBit) != 0;
    settings.deletePieceInfo = (bytes[0] & kDeletePieceInfoBit) != 0;
    // The low byte comes first: 2C01 gives 44 + 256 * 1 = 300. The sum is done in int and reaches
    // 65535 at most.
    settings.amount = bytes[1] + 256 * bytes[2];
    return true;
}

// A sign or a space is refused like other non-digits, and lastOptimizedSize then keeps its old
// value.
bool KQPDFTag::parseSize(std::string_view field) {
    for (char c : field) {
        if (c < '0' || c > '9') return false;
    }
    lastOptimizedSize = util::saturatingDecimal<int64_t>(field);
    return true;
}

}  // namespace kq::pdf

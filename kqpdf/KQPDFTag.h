#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/ReadFailure.h"
#include "kqpdf/KQPDF.h"
#include "kqpdf/kqpdftag/kqpdftag.h"

namespace kq::pdf {

// A PDF's tag: the three records and their one-line text form "D7.9.9-659600-123456"
// (edition letter and version, settings as six hexadecimal digits, last optimized size).
class KQPDFTag : public KQPDF {
public:
    KQPDFTag() = default;

    // On true the three members hold the document's tag. False with *why (when given) left at
    // kNone: the document holds no well-formed tag; otherwise *why says why it could not be read.
    bool read(const std::filesystem::path& path, ReadFailure* why = nullptr);
    // The same through a file the caller opened.
    bool read(const std::shared_ptr<const InputFile>& file, ReadFailure* why = nullptr);
    // Writes the three members as the document's tag, replacing the file.
    bool write(const std::filesystem::path& path);
    bool writeTagText(const std::filesystem::path& path, std::string_view tagText);
    // Writes the three members as the tag of the document at `source`, checked, beside `target`,
    // which it replaces only on commit; nullptr on failure, and then nothing was replaced and
    // `failure` (when given) says why.
    std::unique_ptr<PendingSave> prepareWrite(const std::filesystem::path& source, const std::filesystem::path& target,
                                              TagWriteFailure* failure = nullptr);
    std::unique_ptr<PendingSave> prepareTagText(const std::filesystem::path& source,
                                                const std::filesystem::path& target, std::string_view tagText,
                                                TagWriteFailure* failure = nullptr);
    // The same from a file the caller opened, read through it; the new file is bound to it when
    // `target` is its path.
    std::unique_ptr<PendingSave> prepareWrite(const std::shared_ptr<const InputFile>& source,
                                              const std::filesystem::path& target, TagWriteFailure* failure = nullptr);
    std::unique_ptr<PendingSave> prepareTagText(const std::shared_ptr<const InputFile>& source,
                                                const std::filesystem::path& target, std::string_view tagText,
                                                TagWriteFailure* failure = nullptr);
    // Writes the three members as the tag of the document as an incremental update appended to a
    // copy of it, every byte of the original kept, checked, beside `target`; the size recorded is
    // the updated file's, whatever lastOptimizedSize held. nullptr on failure, as prepareWrite().
    std::unique_ptr<PendingSave> prepareUpdate(const std::shared_ptr<const InputFile>& source,
                                               const std::filesystem::path& target, TagWriteFailure* failure = nullptr);
    // The two places the tag text is kept, each "" when absent; false when the file does not open.
    bool readStoredCopies(const std::filesystem::path& path, std::string& infoText, std::string& xmpText);
    bool readStoredCopies(const std::shared_ptr<const InputFile>& file, std::string& infoText, std::string& xmpText);

    std::string tagText() const;
    // Splits the text into its three fields and parses them; false when any is malformed.
    bool parseTagText(std::string_view text);
    bool parseVersion(std::string_view field);
    bool parseSettings(std::string_view field);
    bool parseSize(std::string_view field);

    PDFSettingsInfo settings{};
    PDFVersionInfo version{};
    int64_t lastOptimizedSize = 0;
};

}  // namespace kq::pdf

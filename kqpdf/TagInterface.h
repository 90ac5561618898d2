#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/ReadFailure.h"
#include "kqpdf/TagWriteFailure.h"
#include "kqpdf/kqpdftag/kqpdftag.h"

namespace kq {

class InputFile;

}  // namespace kq

namespace kq::pdf {}

// The work behind the exported functions, in C++. Nothing here throws.
namespace kq::pdf::tag {

// The document's file, opened once for the calls below that take it; nullptr when it does not
// open, and then `failure` (when given) says why.
std::shared_ptr<const InputFile> openFile(const std::filesystem::path& path,
                                          TagWriteFailure* failure = nullptr) noexcept;

// False with *why (when given) at kNone when the document holds no tag, else with why it could
// not be read. A name of one of the process's own descriptors ("/proc/self/fd/N", "/dev/fd/N")
// open for reading is read through that descriptor, so that such a name reads also where /proc
// is not mounted.
bool readTag(const std::filesystem::path& path, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
             PDFVersionInfo& version, ReadFailure* why = nullptr) noexcept;
// The same through a file the caller opened.
bool readTag(const std::shared_ptr<const InputFile>& file, PDFSettingsInfo& settings, int64_t& lastOptimizedSize,
             PDFVersionInfo& version, ReadFailure* why = nullptr) noexcept;

// How a write changes the file.
enum class WriteStrategy {
    // An incremental update for a digitally signed PDF, whose signature a rewrite would break;
    // a full rewrite for any other.
    kAutomatic,
    // The whole document written anew: repaired where qpdf can, linearization kept.
    kRewrite,
    // The changed objects appended after the file's last byte, every byte of it kept; refused
    // where the file's cross-reference data is damaged.
    kIncremental,
};

// Whether the file holds a digital signature (pdfHoldsSignature).
bool isSigned(const std::shared_ptr<const InputFile>& file) noexcept;

// Writes the tag so that the size it records is the size of the file it leaves. The file is
// replaced once, by the last pass's result, so it is always the old or the new one, also when a
// pass fails or the process dies. `passes` tells how many full rewrites ran; on false, `failure`
// (when given) says why.
bool writeTag(const std::filesystem::path& path, const PDFSettingsInfo& settings, bool server, int& passes,
              TagWriteFailure* failure = nullptr, WriteStrategy strategy = WriteStrategy::kAutomatic) noexcept;
// The same for a file the caller opened: every pass reads it through that open file, and the
// file replaced must still be the one it is. An incremental update is one write, and counts
// as no pass.
bool writeTag(const std::shared_ptr<const InputFile>& file, const PDFSettingsInfo& settings, bool server, int& passes,
              TagWriteFailure* failure = nullptr, WriteStrategy strategy = WriteStrategy::kAutomatic) noexcept;

// The file size the tag records; 0 when the file cannot be examined.
int64_t currentSize(const std::filesystem::path& path) noexcept;

}  // namespace kq::pdf::tag

#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/Failure.h"
#include "common/InputFile.h"
#include "kinds/FileKinds.h"
#include "tools/kqtagwrite/TagRequest.h"

namespace kq::tagwrite {

// What a write found out about the file that the program tells once the tag is written.
struct WriteOutcome {
    // The file was digitally signed, and the write broke its signature.
    bool brokeSignature = false;
};

// A signed file that the write would break, refused without --break-signatures; the file is
// left as it was.
class SignedFileRefusal : public WordedFailure {
public:
    SignedFileRefusal()
        : SignedFileRefusal(
              "the file is digitally signed; writing the tag would break its signature (--break-signatures writes "
              "it anyway)") {}
    // A refusal in other words, where the signature is broken otherwise than by the write's kind.
    explicit SignedFileRefusal(const std::string& why) : WordedFailure(Failure{ReadFailure::kNone, 0, {}, why}) {}
};

// A container kind this program can tag. A writer opens the file once and reads, checks and
// rewrites it through that open file only. It throws the system's exceptions (or standard ones)
// on failure, never a library's own, which may not outlive the writer.
struct TagWriter {
    const char* kind;
    // What a file of this kind's extension is said to be when it turns out not to be one.
    const char* notOfItsKind;
    // The writer the table of kinds names for the kinds this one serves.
    kinds::Writer serves;
    void (*write)(const TagRequest& request, WriteOutcome& outcome);
    // Reads the tag from the new file, as the reader of this kind does, before it replaces the
    // old one: why it does not read as the request wrote it, or empty when it does.
    std::string (*readBack)(const TagRequest& request, const std::shared_ptr<const InputFile>& written);
};

// The file the request names, opened where its path was resolved (the links on the way
// checked): the one open every writer reads the document through.
std::shared_ptr<const InputFile> openNamedFile(const TagRequest& request);

// The reason the tag in a new file, open as `descriptor`, does not read back as written, with
// the words of the refusal before it; empty when it reads back.
std::string readBackFailure(const TagWriter& writer, const TagRequest& request, int descriptor);

// A value that the file's tag record cannot hold, found once the writer knows the container; the
// program ends as for any usage error.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The kind of the file a request names, by the table of kinds.
kinds::ExtensionKind kindOfFile(const std::filesystem::path& file);
bool isOfficeDocument(const std::filesystem::path& file);
bool isPdfDocument(const std::filesystem::path& file);

// Each container's writer lives in a source file of its own and joins the table in
// TagWriters.cpp.
void writeOfficeTag(const TagRequest& request, WriteOutcome& outcome);
std::string readBackOfficeTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written);

void writeJpegTag(const TagRequest& request, WriteOutcome& outcome);
void writePngTag(const TagRequest& request, WriteOutcome& outcome);
std::string readBackJpegTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written);
std::string readBackPngTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written);
// Options that an image's tag cannot record, or image options given for another kind.
std::optional<std::string> imageUsageError(const TagRequest& request);

// Whether a write will break the file's digital signature: a signed package, compound file or
// PDF, read through the file the write opened.
bool isDigitallySigned(const std::shared_ptr<const InputFile>& file);

void writePdfTag(const TagRequest& request, WriteOutcome& outcome);
std::string readBackPdfTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written);
bool setServer(TagRequest& request, std::string_view value);
bool setDesktop(TagRequest& request, std::string_view value);

// Options that the file's kind cannot record; a usage error.
std::optional<std::string> kindUsageError(const TagRequest& request);

// The writer for the file, or none when no writer knows its kind.
const TagWriter* writerFor(const std::filesystem::path& file);

// The failure a write met, `what` always in words: the room's own where it has them, else the
// reason's in a writer's words ("the file is damaged", "not a PDF").
Failure failureOfWrite(const TagWriter& writer, const std::exception_ptr& exception);

}  // namespace kq::tagwrite

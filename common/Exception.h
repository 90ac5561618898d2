#pragma once

#include <exception>
#include <memory>
#include <string>

#include "common/ErrorDetail.h"
#include "common/ReadFailure.h"

namespace kq {

// Root of every failure inside the programs. Each class has a fixed message; the optional
// detail says what exactly went wrong. Copies share the detail, so it has one owner group.
class Exception : public std::exception {
public:
    explicit Exception(std::unique_ptr<ErrorDetail> detail = nullptr) : detail_(std::move(detail)) {}
    ~Exception() override = default;

    virtual std::string message() const { return "General exception"; }
    const ErrorDetail* detail() const { return detail_.get(); }
    // The message, then the detail's text after ": " when there is one.
    std::string fullText() const;
    const char* what() const noexcept override;

    // Why the file could not be read: as the code that threw said (because()), else what the
    // detail's system error stands for, else kNone.
    ReadFailure failure() const;
    void setFailure(ReadFailure failure) { failure_ = failure; }

    // Shorthands for the common detail kinds.
    static std::unique_ptr<ErrorDetail> text(std::string value) {
        return std::make_unique<StringErrorDetail>(std::move(value));
    }

private:
    std::shared_ptr<const ErrorDetail> detail_;
    ReadFailure failure_ = ReadFailure::kNone;
    mutable std::string what_;
};

// Why the exception being handled left a file unread: as the code that threw said, else
// `otherwise` (lack of memory is "too large"). Call inside a catch block only.
ReadFailure currentReadFailure(ReadFailure otherwise);

// The exception, saying why the file could not be read: throw because(kDamaged, Some(...)).
template <typename E>
E because(ReadFailure failure, E exception) {
    exception.setFailure(failure);
    return exception;
}

// Name and Base are class names, which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define KQ_DECLARE_EXCEPTION(Name, Base, Message)                \
    class Name : public Base {                                   \
    public:                                                      \
        using Base::Base;                                        \
        std::string message() const override { return Message; } \
    }
// NOLINTEND(bugprone-macro-parentheses)

KQ_DECLARE_EXCEPTION(IOException, Exception, "I/O exception");
KQ_DECLARE_EXCEPTION(FileNotFoundException, IOException, "File not found");
KQ_DECLARE_EXCEPTION(TempFileCreationException, IOException, "Temporary file creation failed");
KQ_DECLARE_EXCEPTION(SeekNotSupportedException, IOException, "Seek not supported for this stream type");
KQ_DECLARE_EXCEPTION(UnexpectedEOFException, IOException, "Unexpected end of stream");
KQ_DECLARE_EXCEPTION(FileCreateException, IOException, "File creation failed");
// A rewrite that would lose what the owner set, or land on another file than the one read.
KQ_DECLARE_EXCEPTION(ReplacementRefusedException, IOException, "The file was not replaced");
// SIGTERM, SIGINT or SIGHUP asked the run to stop; what the run made is removed on the way out.
KQ_DECLARE_EXCEPTION(StopRequestedException, Exception, "Stopped by a signal");

KQ_DECLARE_EXCEPTION(ZipException, Exception, "Zip exception");
KQ_DECLARE_EXCEPTION(ZipFileNotFoundException, ZipException, "Zip file not found");
KQ_DECLARE_EXCEPTION(EntryInZipNotFoundException, ZipException, "Entry in Zip not found");
KQ_DECLARE_EXCEPTION(EntryInZipNotDeletedException, ZipException, "Entry in Zip not deleted");
KQ_DECLARE_EXCEPTION(ZipWriteException, ZipException, "Zip Write failed");
KQ_DECLARE_EXCEPTION(ZipExtractException, ZipException, "Zip Extraction failed");
KQ_DECLARE_EXCEPTION(ZipAppendException, ZipException, "Appending to Zip failed");
KQ_DECLARE_EXCEPTION(ZeroSizeXMLException, ZipException, "Failed to extract 0 byte XML file");

KQ_DECLARE_EXCEPTION(RasterImageException, Exception, "Raster image processing exception");

KQ_DECLARE_EXCEPTION(kqXMLGeneralException, Exception, "XML general exception");
KQ_DECLARE_EXCEPTION(kqXMLException, kqXMLGeneralException, "XML exception parsing file");
KQ_DECLARE_EXCEPTION(kqDOMException, kqXMLGeneralException, "DOM exception");

KQ_DECLARE_EXCEPTION(OLEStorageException, Exception, "OLE storage exception");
KQ_DECLARE_EXCEPTION(OLEStorageSharingException, OLEStorageException, "OLE storage sharing violation");
KQ_DECLARE_EXCEPTION(OLEStorageNotStorageException, OLEStorageException, "The file exists but is not a storage object");

KQ_DECLARE_EXCEPTION(OldVersionException, Exception, "Old version of PowerPoint");

#undef KQ_DECLARE_EXCEPTION

}  // namespace kq

/*
 * Checks what a failure says and which code it carries, from the exception where it starts to the
 * line a person reads. Exceptions hold a detail, which gives the technical text and a code;
 * currentFailure reduces whatever is being handled to a reason, an errno and plain words;
 * failureMessage sets such words into one line. The errno mapping at the end supplies the HRESULTs
 * used by the details. Expected system words mostly come from strerror when the test runs, so
 * those rows do not depend on the C library's wording.
 */
#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <system_error>

#include "common/Exception.h"
#include "common/Failure.h"
#include "common/HResult.h"

namespace kq {
namespace {

// A callable lets exceptions of unrelated types share one table; each is built when the loop calls
// it and is gone again once its text is returned.
struct MessageCase {
    std::function<std::string()> message;
    const char* expected;
};

TEST(ExceptionTest, EveryClassHasItsFixedMessage) {
    const MessageCase cases[] = {
        {[] { return Exception().message(); }, "General exception"},
        {[] { return IOException().message(); }, "I/O exception"},
        {[] { return FileNotFoundException().message(); }, "File not found"},
        {[] { return TempFileCreationException().message(); }, "Temporary file creation failed"},
        {[] { return SeekNotSupportedException().message(); }, "Seek not supported for this stream type"},
        {[] { return UnexpectedEOFException().message(); }, "Unexpected end of stream"},
        {[] { return FileCreateException().message(); }, "File creation failed"},
        {[] { return ZipException().message(); }, "Zip exception"},
        {[] { return ZipFileNotFoundException().message(); }, "Zip file not found"},
        {[] { return EntryInZipNotFoundException().message(); }, "Entry in Zip not found"},
        {[] { return EntryInZipNotDeletedException().message(); }, "Entry in Zip not deleted"},
        {[] { return ZipWriteException().message(); }, "Zip Write failed"},
        {[] { return ZipExtractException().message(); }, "Zip Extraction failed"},
        {[] { return ZipAppendException().message(); }, "Appending to Zip failed"},
        {[] { return ZeroSizeXMLException().message(); }, "Failed to extract 0 byte XML file"},
        {[] { return RasterImageException().message(); }, "Raster image processing exception"},
        {[] { return kqXMLGeneralException().message(); }, "XML general exception"},
        {[] { return kqXMLException().message(); }, "XML exception parsing file"},
        {[] { return kqDOMException().message(); }, "DOM exception"},
        {[] { return OLEStorageException().message(); }, "OLE storage exception"},
        {[] { return OLEStorageSharingException().message(); }, "OLE storage sharing violation"},
        {[] { return OLEStorageNotStorageException().message(); }, "The file exists but is not a storage object"},
        {[] { return OldVersionException().message(); }, "Old version of PowerPoint"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message(), c.expected);
}

// A handler for a family may copy what it caught as the base type and must still find the detail
// there.
TEST(ExceptionTest, FamiliesCatchTheirMembersAndCopiesShareTheDetail) {
    try {
        throw ZeroSizeXMLException(Exception::text("docProps/custom.xml"));
    } catch (const ZipException& caught) {
        // This copies only the ZipException part of a ZeroSizeXMLException, so the detail has to
        // be reachable from the base.
        ZipException copy = caught;
        // Two null details would also compare equal, so the next check proves sharing only after
        // this one.
        ASSERT_NE(copy.detail(), nullptr);
        EXPECT_EQ(copy.detail(), caught.detail());
        // The reference still names the object thrown, so the text is the derived class's and not
        // "Zip exception".
        EXPECT_EQ(caught.message(), "Failed to extract 0 byte XML file");
        EXPECT_STREQ(caught.what(), "Failed to extract 0 byte XML file: docProps/custom.xml");
    }
    EXPECT_THROW(throw OLEStorageSharingException(), OLEStorageException);
    EXPECT_THROW(throw kqDOMException(), kqXMLGeneralException);
    EXPECT_THROW(throw UnexpectedEOFException(), IOException);
}

// In 0x80030020 the facility is 3 (storage), not 7 (Win32), so the low word 0x20 is no Win32 error
// and gets no system words. An empty context also drops the " - " before it.
TEST(ErrorDetailTest, HresultOfAnotherFacilityHasNoSystemPart) {
    EXPECT_EQ(HRESULTErrorDetail(hr::STG_E_SHAREVIOLATION, "").text(), "HRESULT(80030020)");
    HRESULTErrorDetail missing(hr::STG_E_FILENOTFOUND, "opening storage [/docs/a.doc]");
    EXPECT_EQ(missing.text(), "HRESULT(80030002) - opening storage [/docs/a.doc]");
    // 0x80030002 does not fit a positive int32_t; the cast gives the negative value that code()
    // returns.
    EXPECT_EQ(missing.code(), static_cast<int32_t>(0x80030002u));
}

// In 0x80070002 the facility is 7 and the low word 2, which is enough to find the words of ENOENT
// without an errno being passed. With all parts present the order is code, system words, context.
TEST(ErrorDetailTest, Win32FacilityCarriesTheSystemText) {
    std::string expected = std::string("HRESULT(80070002) - ") + std::strerror(ENOENT);
    EXPECT_EQ(HRESULTErrorDetail(static_cast<int32_t>(0x80070002u), "").text(), expected);
    // The low word here is 0x70, a Win32 number and not the errno, which is handed over separately
    // as the third argument.
    EXPECT_EQ(HRESULTErrorDetail(hr::fromErrno(ENOSPC), "writing", ENOSPC).text(),
              std::string("HRESULT(80070070) - ") + std::strerror(ENOSPC) + " - writing");
}

TEST(ErrorDetailTest, ErrnoAndDualTexts) {
    EXPECT_EQ(ErrnoErrorDetail(2).text(), std::string("errno(2) - ") + std::strerror(2));
    EXPECT_EQ(ErrnoErrorDetail(2).code(), 2);
    DualErrorDetail dual(std::make_unique<ErrnoErrorDetail>(2), std::make_unique<StringErrorDetail>("/x/y.jpg"));
    EXPECT_EQ(dual.text(), std::string("[errno(2) - ") + std::strerror(2) + ",/x/y.jpg]");
    // A dual detail reports 0 even though its first half has code 2, so its code() cannot be used
    // to learn the errno.
    EXPECT_EQ(dual.code(), 0);
}

// What a person reads of each kind of failure: the words only, whatever the inner style.
TEST(FailureTest, EachInnerStyleGivesPlainWords) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        ReadFailure reason;
        // The errno behind the failure, or 0 where there is none; bad_alloc carries none itself
        // but is expected as ENOMEM.
        int systemError;
        std::string detail;
    };
    // Codes, brackets and paths must not reach the detail. The EACCES row goes in as
    // "HRESULT(80070005)", the system words and "renaming [/x/y.docx]", and comes out as the
    // system words followed by ", renaming". In the missing file row the errno has to be found
    // inside the dual detail, whose own code is 0.
    const Case cases[] = {
        {"missing file",
         [] {
             throw FileNotFoundException(std::make_unique<DualErrorDetail>(
                 std::make_unique<ErrnoErrorDetail>(ENOENT), std::make_unique<StringErrorDetail>("/x/y.docx")));
         },
         ReadFailure::kVanished, ENOENT, std::strerror(ENOENT)},
        {"a step that failed on a path",
         [] {
             throw IOException(
                 std::make_unique<HRESULTErrorDetail>(hr::fromErrno(EACCES), "renaming [/x/y.docx]", EACCES));
         },
         ReadFailure::kPermissionDenied, EACCES, std::string(std::strerror(EACCES)) + ", renaming"},
        {"a compound file's own code",
         [] { throw IOException(std::make_unique<HRESULTErrorDetail>(hr::STG_E_DOCFILECORRUPT, "opening storage")); },
         ReadFailure::kNone, 0, "opening storage"},
        {"marked by the thrower",
         [] { throw because(ReadFailure::kEncrypted, IOException(Exception::text("the document is encrypted"))); },
         ReadFailure::kEncrypted, 0, "the document is encrypted"},
        {"no detail", [] { throw UnexpectedEOFException(); }, ReadFailure::kNone, 0, "Unexpected end of stream"},
        {"worded by its room",
         [] {
             throw WordedFailure(Failure{ReadFailure::kDamaged, 0, "qpdf: bad", "the PDF is damaged"});
         },
         ReadFailure::kDamaged, 0, "qpdf: bad"},
        {"lack of memory", [] { throw std::bad_alloc(); }, ReadFailure::kTooLarge, ENOMEM, "out of memory"},
        {"a system error", [] { throw std::system_error(ENOSPC, std::generic_category(), "writing"); },
         ReadFailure::kNone, ENOSPC, std::generic_category().message(ENOSPC)},
        {"a standard exception", [] { throw std::runtime_error("bad value"); }, ReadFailure::kNone, 0, "bad value"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so a row that throws nothing cannot pass on the result of the
        // one before.
        Failure failure;
        try {
            c.raise();
        } catch (...) {
            // It takes no exception as argument and reads the one being handled, so it has to be
            // called inside a handler.
            failure = currentFailure();
        }
        EXPECT_EQ(failure.reason, c.reason);
        EXPECT_EQ(failure.systemError, c.systemError);
        EXPECT_EQ(failure.detail, c.detail);
        // Fixed messages such as "I/O exception" name a class and not a cause, so they must not
        // stand in for the words.
        EXPECT_EQ(failure.detail.find("exception"), std::string::npos);
    }
    // A reason the exception does not name is the caller's.
    try {
        throw IOException(Exception::text("short"));
    } catch (...) {
        // The rows above pass no argument, and there an unnamed reason stays kNone.
        EXPECT_EQ(currentFailure(ReadFailure::kDamaged).reason, ReadFailure::kDamaged);
    }
}

TEST(FailureTest, MessagesHaveOneForm) {
    struct Case {
        const char* path;
        const char* what;
        const char* detail;
        const char* expected;
    };
    // An empty detail takes its parentheses with it, and an empty path its colon. The comparison
    // of detail and words ignores case and accepts a partial match: "No such file or directory"
    // adds nothing to "no such file".
    const Case cases[] = {
        {"a.docx", "the file is damaged", "opening storage", "prog: a.docx: the file is damaged (opening storage)"},
        {"a.docx", "the file is damaged", "", "prog: a.docx: the file is damaged"},
        // A detail that only says again what the words say, or names the file, is left out.
        {"a.docx", "no such file", "No such file or directory", "prog: a.docx: no such file"},
        {"a.docx", "permission denied", "Permission denied", "prog: a.docx: permission denied"},
        {"a.docx", "the file is damaged", "a.docx", "prog: a.docx: the file is damaged"},
        {"", "stopped after 3 files", "", "prog: stopped after 3 files"},
    };
    for (const Case& c : cases) EXPECT_EQ(failureMessage("prog", c.path, c.what, c.detail), c.expected);
}

// Several errnos share a code, EACCES and EPERM both giving 0x80070005, so the errno cannot be
// recovered from the HRESULT.
TEST(HResultTest, ErrnoMapping) {
    const std::pair<int, int32_t> cases[] = {
        {ENOENT, 0x80070002}, {ENOTDIR, 0x80070003}, {EACCES, 0x80070005}, {EPERM, 0x80070005}, {EAGAIN, 0x80070020},
        {ENOSPC, 0x80070070}, {EROFS, 0x80070013},   {EIO, 0x8007001F},    {EBADF, 0x8007001F},
    };
    // Both sides are compared unsigned because the codes are negative as int32_t; the errno is
    // printed to tell which row failed.
    for (auto [error, expected] : cases)
        EXPECT_EQ(static_cast<uint32_t>(hr::fromErrno(error)), static_cast<uint32_t>(expected)) << error;
    // Only positive numbers are wrapped: 0 stays success, and a negative value is already an
    // HRESULT and passes unchanged.
    EXPECT_EQ(hr::fromWin32(0), 0);
    EXPECT_EQ(hr::fromWin32(-5), -5);
}

}  // namespace
}  // namespace kq

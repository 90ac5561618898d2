#include <cerrno>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>

#include "common/Exception.h"
#include "common/HResult.h"

namespace kq {
namespace {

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

TEST(ExceptionTest, FamiliesCatchTheirMembersAndCopiesShareTheDetail) {
    try {
        throw ZeroSizeXMLException(Exception::text("docProps/custom.xml"));
    } catch (const ZipException& caught) {
        ZipException copy = caught;
        ASSERT_NE(copy.detail(), nullptr);
        EXPECT_EQ(copy.detail(), caught.detail());
        EXPECT_EQ(caught.message(), "Failed to extract 0 byte XML file");
        EXPECT_STREQ(caught.what(), "Failed to extract 0 byte XML file: docProps/custom.xml");
    }
    EXPECT_THROW(throw OLEStorageSharingException(), OLEStorageException);
    EXPECT_THROW(throw kqDOMException(), kqXMLGeneralException);
    EXPECT_THROW(throw UnexpectedEOFException(), IOException);
}

TEST(ErrorDetailTest, HresultOfAnotherFacilityHasNoSystemPart) {
    EXPECT_EQ(HRESULTErrorDetail(hr::STG_E_SHAREVIOLATION, "").text(), "HRESULT(80030020)");
    HRESULTErrorDetail missing(hr::STG_E_FILENOTFOUND, "opening storage [/docs/a.doc]");
    EXPECT_EQ(missing.text(), "HRESULT(80030002) - opening storage [/docs/a.doc]");
    EXPECT_EQ(missing.code(), static_cast<int32_t>(0x80030002u));
}

TEST(ErrorDetailTest, Win32FacilityCarriesTheSystemText) {
    std::string expected = std::string("HRESULT(80070002) - ") + std::strerror(ENOENT);
    EXPECT_EQ(HRESULTErrorDetail(static_cast<int32_t>(0x80070002u), "").text(), expected);
    EXPECT_EQ(HRESULTErrorDetail(hr::fromErrno(ENOSPC), "writing", ENOSPC).text(),
              std::string("HRESULT(80070070) - ") + std::strerror(ENOSPC) + " - writing");
}

TEST(ErrorDetailTest, ErrnoAndDualTexts) {
    EXPECT_EQ(ErrnoErrorDetail(2).text(), std::string("errno(2) - ") + std::strerror(2));
    EXPECT_EQ(ErrnoErrorDetail(2).code(), 2);
    DualErrorDetail dual(std::make_unique<ErrnoErrorDetail>(2), std::make_unique<StringErrorDetail>("/x/y.jpg"));
    EXPECT_EQ(dual.text(), std::string("[errno(2) - ") + std::strerror(2) + ",/x/y.jpg]");
    EXPECT_EQ(dual.code(), 0);
}

TEST(HResultTest, ErrnoMapping) {
    const std::pair<int, int32_t> cases[] = {
        {ENOENT, 0x80070002}, {ENOTDIR, 0x80070003}, {EACCES, 0x80070005}, {EPERM, 0x80070005}, {EAGAIN, 0x80070020},
        {ENOSPC, 0x80070070}, {EROFS, 0x80070013},   {EIO, 0x8007001F},    {EBADF, 0x8007001F},
    };
    for (auto [error, expected] : cases)
        EXPECT_EQ(static_cast<uint32_t>(hr::fromErrno(error)), static_cast<uint32_t>(expected)) << error;
    EXPECT_EQ(hr::fromWin32(0), 0);
    EXPECT_EQ(hr::fromWin32(-5), -5);
}

}  // namespace
}  // namespace kq

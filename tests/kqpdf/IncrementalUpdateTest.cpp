// The tag written as an incremental update, through the library's C++ side: the objects it
// writes again (the Info dictionary, the metadata stream, the catalog of a file without one) read
// back as meant, encrypted with the file's key where it has one, after every byte of the original.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kqpdf/TagInterface.h"
#include "support/FailingStep.h"
#include "support/PdfFixture.h"

namespace kq::pdf {
namespace {

namespace fs = std::filesystem;
using namespace kq::test;

constexpr PDFSettingsInfo kSettings = {5, 150, true, false, true};

bool update(const fs::path& path, TagWriteFailure* failure = nullptr) {
    int passes = 0;
    return tag::writeTag(path, kSettings, false, passes, failure, tag::WriteStrategy::kIncremental);
}

struct UpdateCase {
    const char* name;
    PdfFixture fixture;
};

void PrintTo(const UpdateCase& c, std::ostream* out) { *out << c.name; }

// An old tag in the Info dictionary, which the write blanks, beside an entry it keeps.
const std::vector<std::pair<std::string, std::string>> kInfo = {{"Title", "Quarterly report"},
                                                                {"kqvlTag", "D7.9.9-000000-1"}};

UpdateCase makeCase(const char* name, Encryption encryption, bool objectStreams, bool withMetadata) {
    PdfFixture fixture;
    fixture.version = objectStreams ? "1.5" : "1.4";
    fixture.objectStreams = objectStreams;
    fixture.encryption = encryption;
    fixture.info = kInfo;
    if (withMetadata) fixture.metadata = crlfPacket();
    return {name, fixture};
}

const UpdateCase kCases[] = {
    makeCase("table", Encryption::kNone, false, true),
    makeCase("table_without_metadata", Encryption::kNone, false, false),
    makeCase("stream", Encryption::kNone, true, true),
    makeCase("stream_without_metadata", Encryption::kNone, true, false),
    makeCase("rc4", Encryption::kRc4_128, false, true),
    makeCase("rc4_without_metadata", Encryption::kRc4_128, false, false),
    makeCase("aes256", Encryption::kAes256, true, true),
    makeCase("aes256_without_metadata", Encryption::kAes256, false, false),
};

class IncrementalUpdateTest : public ::testing::TestWithParam<UpdateCase> {
protected:
    ScratchDir dir_;
};

TEST_P(IncrementalUpdateTest, WrittenObjectsReadBackAfterTheOriginalsBytes) {
    fs::path file = dir_ / "doc.pdf";
    writePdf(file, GetParam().fixture);
    const std::string original = readFile(file);
    for (int write = 1; write <= 2; ++write) {
        const std::string before = readFile(file);
        TagWriteFailure failure;
        ASSERT_TRUE(update(file, &failure)) << failure.describe();
        const std::string after = readFile(file);
        ASSERT_GT(after.size(), before.size());
        EXPECT_EQ(after.compare(0, before.size(), before), 0) << "write " << write << " changed earlier bytes";
        // The tail the update adds ends as a file does, and links back to the section before it.
        EXPECT_TRUE(after.ends_with("%%EOF\n"));
        const std::string tail = after.substr(before.size());
        EXPECT_EQ(countOf(tail, "/Prev "), 1u);
        // A cross-reference section of the kind the file's last one is.
        EXPECT_EQ(countOf(tail, "/Type /XRef"), GetParam().fixture.objectStreams ? 1u : 0u);
        EXPECT_EQ(countOf(tail, "\nxref\n"), GetParam().fixture.objectStreams ? 0u : 1u);

        PDFSettingsInfo settings{};
        int64_t size = 0;
        PDFVersionInfo version{};
        ASSERT_TRUE(tag::readTag(file, settings, size, version));
        EXPECT_EQ(size, static_cast<int64_t>(after.size()));
        EXPECT_EQ(settings.level, kSettings.level);
        EXPECT_EQ(settings.amount, kSettings.amount);
        EXPECT_EQ(infoEntryOf(file, "kqvlTag"), std::string());
        EXPECT_EQ(infoEntryOf(file, "Title"), "Quarterly report");
        EXPECT_EQ(isEncrypted(file), GetParam().fixture.encryption != Encryption::kNone);
        // The packet records the size the file has, not the size the update started from.
        EXPECT_EQ(countOf(metadataOf(file), "-" + std::to_string(size) + "</kqvlPDF:kqvlTag>"), 1u) << metadataOf(file);
    }
    EXPECT_EQ(countOf(readFile(file), "startxref"), countOf(original, "startxref") + 2);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, IncrementalUpdateTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A full disk while the copy is made, or while the update is appended, leaves the file as it was.
TEST(IncrementalUpdateFailure, AFailedWriteLeavesTheFileAsItWas) {
    ScratchDir dir;
    fs::path file = dir / "doc.pdf";
    PdfFixture fixture;
    fixture.metadata = crlfPacket();
    fixture.contentPadding = 3u << 20;
    writePdf(file, fixture);
    const std::string before = readFile(file);
    for (const char* step : {"copy", "write"}) {
        FailingStep ops(step);
        ScopedFileSystemOps scope(ops);
        TagWriteFailure failure;
        EXPECT_FALSE(update(file, &failure));
        EXPECT_EQ(failure.systemError, ENOSPC) << failure.describe();
        EXPECT_TRUE(ops.reached()) << step;
        EXPECT_EQ(readFile(file), before);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"doc.pdf"});
    }
}

}  // namespace
}  // namespace kq::pdf

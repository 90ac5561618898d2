#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <vector>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/MemoryInputStream.h"
#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"

namespace kq {
namespace {

// Counts reads, to check that a copy stops exactly when the input ends.
class CountingInput final : public InputStream {
public:
    explicit CountingInput(std::vector<unsigned char> data) : data_(std::move(data)), inner_(data_.data(), data_.size()) {}
    std::size_t read(void* buffer, std::size_t count) override {
        ++reads;
        return inner_.read(buffer, count);
    }
    int readByte() override { return inner_.readByte(); }
    int64_t tell() override { return inner_.tell(); }
    int reads = 0;

private:
    std::vector<unsigned char> data_;
    MemoryInputStream inner_;
};

class VectorOutput final : public OutputStream {
public:
    int writeByte(int value) override {
        bytes.push_back(static_cast<unsigned char>(value));
        return value;
    }
    std::vector<unsigned char> bytes;
};

class ByteOnlyInput final : public InputStream {
public:
    int readByte() override { return -1; }
    int64_t tell() override { return 0; }
};

TEST(StreamCopyTest, StopsAfterTheShortReadAndCopiesEveryByte) {
    struct Case {
        std::size_t size;
        int expectedReads;
    };
    for (Case c : {Case{0, 1}, Case{1, 1}, Case{8191, 1}, Case{8192, 2}, Case{20000, 3}}) {
        std::vector<unsigned char> data(c.size);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7);
        CountingInput input(data);
        VectorOutput output;
        EXPECT_EQ(copyStream(input, output), static_cast<int64_t>(c.size));
        EXPECT_EQ(input.reads, c.expectedReads) << c.size;
        EXPECT_EQ(output.bytes, data);
    }
}

TEST(MemoryInputStreamTest, SeekBoundsAndReads) {
    const unsigned char data[] = {1, 2, 3, 4, 5};
    MemoryInputStream stream(data, sizeof data);
    stream.seek(5, SeekFromStart);
    unsigned char buffer[4];
    EXPECT_EQ(stream.read(buffer, 4), 0u);
    try {
        stream.seek(6, SeekFromStart);
        FAIL() << "seek past the end was accepted";
    } catch (const IOException& e) {
        ASSERT_NE(e.detail(), nullptr);
        EXPECT_EQ(e.detail()->text(), "Error setting the seek pointer");
    }
    EXPECT_EQ(stream.tell(), 5);
    EXPECT_THROW(stream.seek(-6, SeekFromEnd), IOException);
    stream.seek(-2, SeekFromEnd);
    EXPECT_EQ(stream.readByte(), 4);
    stream.seek(-1, SeekFromCurrent);
    EXPECT_EQ(stream.read(buffer, 4), 2u);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(stream.readByte(), -1);
}

TEST(NoEOFInputStreamTest, PrematureEndRaises) {
    std::vector<unsigned char> data(700, 9);
    MemoryInputStream plain(data.data(), data.size());
    EXPECT_EQ(plain.skip(1000), 700u);
    EXPECT_EQ(plain.readByte(), -1);

    MemoryInputStream inner(data.data(), data.size());
    NoEOFInputStream guarded(inner);
    EXPECT_THROW(guarded.skip(1000), UnexpectedEOFException);
    EXPECT_THROW(guarded.readByte(), UnexpectedEOFException);

    MemoryInputStream inner2(data.data(), data.size());
    NoEOFInputStream guarded2(inner2);
    unsigned char buffer[800];
    EXPECT_EQ(guarded2.read(buffer, 700), 700u);
    EXPECT_THROW(guarded2.read(buffer, 1), UnexpectedEOFException);
    EXPECT_EQ(guarded2.skip(0), 0u);
}

TEST(InputStreamTest, SeekWithoutSupportRaises) {
    ByteOnlyInput input;
    EXPECT_THROW(input.seek(0, SeekFromStart), SeekNotSupportedException);
}

TEST(FileInputStreamTest, MissingFileNamesErrnoAndPath) {
    try {
        FileInputStream stream("/nonexistent-dir/missing.jpg");
        FAIL();
    } catch (const FileNotFoundException& e) {
        ASSERT_NE(e.detail(), nullptr);
        EXPECT_EQ(e.detail()->text(), std::string("[errno(2) - ") + std::strerror(2) + ",/nonexistent-dir/missing.jpg]");
    }
}

TEST(TempFileTest, UniqueNamesRemovedByTheirOwnerAndHonouringTmpdir) {
    auto directory = std::filesystem::temp_directory_path() / "kq-tempfile-test";
    std::filesystem::create_directories(directory);
    const char* previous = std::getenv("TMPDIR");
    std::string saved = previous ? previous : "";
    setenv("TMPDIR", directory.c_str(), 1);
    std::filesystem::path kept;
    {
        TempFile first;
        auto second = std::make_unique<TempFile>();
        EXPECT_NE(first.path(), second->path());
        EXPECT_EQ(first.path().parent_path(), directory);
        EXPECT_EQ(first.path().filename().string().rfind("kqv", 0), 0u);
        EXPECT_EQ(first.path().extension(), ".tmp");
        EXPECT_EQ(std::filesystem::status(first.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::path secondPath = second->path();
        second.reset();
        EXPECT_FALSE(std::filesystem::exists(secondPath));
        EXPECT_TRUE(std::filesystem::exists(first.path()));
        kept = first.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    if (previous) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
    std::filesystem::remove_all(directory);
}

TEST(TempFileTest, TempDirectoryThatCannotHoldFilesRaises) {
    const char* previous = std::getenv("TMPDIR");
    std::string saved = previous ? previous : "";
    setenv("TMPDIR", "/nonexistent-kq-dir", 1);
    EXPECT_THROW(TempFile file, TempFileCreationException);
    if (previous) setenv("TMPDIR", saved.c_str(), 1);
    else unsetenv("TMPDIR");
}

TEST(TempFileStreamsTest, WriteThenReadBack) {
    TempFile file;
    {
        TempFileOutputStream out(file);
        out.write("hello", 5);
        out.writeByte('!');
    }
    TempFileInputStream in(file);
    char buffer[16] = {};
    EXPECT_EQ(in.read(buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "hello!");
    in.seek(1, SeekFromStart);
    EXPECT_EQ(in.readByte(), 'e');
    EXPECT_EQ(in.tell(), 2);
    {
        TempFileOutputStream truncating(file);
    }
    EXPECT_EQ(std::filesystem::file_size(file.path()), 0u);
}

}  // namespace
}  // namespace kq

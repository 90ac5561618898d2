/*
 * Tests the byte streams, the copy between them and the temporary files, mostly by comparing what
 * comes out with a vector that holds the expected bytes. Small doubles take the place of real
 * streams: one counts block reads, one collects written bytes and one leaves seeking to its base
 * class. The temporary-file tests set up a scratch TMPDIR first, then create files and look at
 * which names appear there. Where a file is written and read back, the writer sits in an inner
 * block, so that its destructor has run before the reader opens the same path.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/FileOutputStream.h"
#include "common/MemoryInputStream.h"
#include "common/StreamCopy.h"
#include "common/TempFile.h"
#include "common/TempFileStreams.h"
#include "support/NamedFallback.h"
#include "support/ScratchDir.h"

namespace kq {
namespace {

// Counts reads, to check that a copy stops exactly when the input ends.
class CountingInput final : public InputStream {
public:
    explicit CountingInput(std::vector<unsigned char> data)
        : data_(std::move(data)), inner_(data_.data(), data_.size()) {}
    // Only block reads are counted; readByte passes through uncounted, so a copy made byte by byte
    // would leave the counter at 0 and fail the test.
    std::size_t read(void* buffer, std::size_t count) override {
        ++reads;
        return inner_.read(buffer, count);
    }
    int readByte() override { return inner_.readByte(); }
    int64_t tell() override { return inner_.tell(); }
    int reads = 0;

private:
    // Must stay declared before inner_: members are initialised in declaration order, and inner_
    // takes a pointer into this vector.
    std::vector<unsigned char> data_;
    MemoryInputStream inner_;
};

class VectorOutput final : public OutputStream {
public:
    // The one write this class supplies, so a copy made in blocks reaches the vector only through
    // here. The cast keeps the low eight bits.
    int writeByte(int value) override {
        bytes.push_back(static_cast<unsigned char>(value));
        return value;
    }
    std::vector<unsigned char> bytes;
};

// Overrides only readByte and tell, so a seek runs the base class's version, which is what the
// seek test needs.
class ByteOnlyInput final : public InputStream {
public:
    int readByte() override { return -1; }
    int64_t tell() override { return 0; }
};

// Points TMPDIR somewhere for one test and puts it back however the test ends.
class ScopedTmpdir {
public:
    explicit ScopedTmpdir(const std::string& value) {
        // The value is copied into a string at once, because the pointer from getenv may no longer
        // be good after the setenv that follows.
        if (const char* previous = std::getenv("TMPDIR")) saved_ = previous;
        set(value);
    }
    ~ScopedTmpdir() {
        // An empty optional means the variable was not set at all, which differs from set to an
        // empty string, so it is removed again and not set to "".
        if (saved_) {
            setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
    void set(const std::string& value) { setenv("TMPDIR", value.c_str(), 1); }

private:
    std::optional<std::string> saved_;
};

TEST(StreamCopyTest, StopsAfterTheShortReadAndCopiesEveryByte) {
    struct Case {
        std::size_t size;
        int expectedReads;
    };
    // A read shorter than 8192 bytes tells the copy that the input has ended. 8191 bytes need one
    // read, but 8192 need two, since a full block leaves the end open and the second read returns
    // 0. 20000 bytes come as 8192, 8192 and 3616, so three.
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
    // The position just after the last byte is a valid target; reading there gives 0 bytes and no
    // exception.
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
    // The refused seek to 6 has not moved the stream, which still stands at 5.
    EXPECT_EQ(stream.tell(), 5);
    EXPECT_THROW(stream.seek(-6, SeekFromEnd), IOException);
    // 5 - 2 is index 3, which holds the value 4. Reading it moves to 4, the seek by -1 goes back
    // to 3, and the read of four bytes finds only the last two.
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
    // A plain stream skips what there is, 700 of 1000, and reports the short count; the guarded
    // one below raises for the same request.
    EXPECT_EQ(plain.skip(1000), 700u);
    EXPECT_EQ(plain.readByte(), -1);

    MemoryInputStream inner(data.data(), data.size());
    NoEOFInputStream guarded(inner);
    EXPECT_THROW(guarded.skip(1000), UnexpectedEOFException);
    EXPECT_THROW(guarded.readByte(), UnexpectedEOFException);

    MemoryInputStream inner2(data.data(), data.size());
    NoEOFInputStream guarded2(inner2);
    unsigned char buffer[800];
    // Reading exactly up to the end is no premature end; only the next byte asked for raises.
    EXPECT_EQ(guarded2.read(buffer, 700), 700u);
    EXPECT_THROW(guarded2.read(buffer, 1), UnexpectedEOFException);
    // Skipping nothing at the end also returns normally, because no byte was missing.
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
        // The wording is taken from strerror at run time, so only the error number 2, the path and
        // the layout are fixed here.
        EXPECT_EQ(e.detail()->text(),
                  std::string("[errno(2) - ") + std::strerror(2) + ",/nonexistent-dir/missing.jpg]");
    }
}

// The iterator leaves out "." and "..", so an empty result means an empty directory. The order of
// names is unspecified; the callers test only for emptiness.
std::vector<std::string> namesIn(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
    return names;
}

TEST(TempFileTest, FilesHaveNoNameWhereTheFileSystemAllowsIt) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& directory = scratch.tmpdir();
    {
        TempFile first;
        TempFile second;
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(first.path().parent_path(), "/proc/self/fd");
        {
            // Opening through /proc/self/fd gives a new open file with its own offset, so this
            // writer and the reader below both start at byte 0 of the same nameless file.
            std::ofstream out(first.path(), std::ios::binary);
            out << "content";
        }
        std::ifstream in(first.path(), std::ios::binary);
        std::string back;
        in >> back;
        EXPECT_EQ(back, "content");
        struct stat info {};
        ASSERT_EQ(::stat(first.path().c_str(), &info), 0);
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner alone.
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        // In the temporary directory, but under no name there.
        struct stat folder {};
        ASSERT_EQ(::stat(directory.c_str(), &folder), 0);
        // With no name to look up, the shared device number is what shows that the file lies on
        // the file system of the temporary directory.
        EXPECT_EQ(info.st_dev, folder.st_dev);
        EXPECT_TRUE(namesIn(directory).empty());
        // A thread's folder is needed only for named files.
        ScopedTempFolder scoped;
        EXPECT_TRUE(scoped.path().empty());
    }
    EXPECT_TRUE(namesIn(directory).empty());
}

TEST(TempFileTest, NamedFilesWhereThereAreNoOthersAreRemovedByTheirOwnerOrALaterRun) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& directory = scratch.tmpdir();
    test::WithoutUnnamedFiles named;
    // Must be in place before the first TempFile; otherwise the files below could be made without
    // a name, as in the test above.
    ScopedFileSystemOps scope(named);
    // What a killed run left: nobody holds its lock. A file of a live run is locked.
    std::ofstream(directory / "kqvDEAD01.tmp") << "left";
    std::ofstream(directory / "kqvLIVE01.tmp") << "in use";
    // This descriptor stays open until the end of the test, so that the lock stands while the
    // files below are made.
    int live = ::open((directory / "kqvLIVE01.tmp").c_str(), O_RDWR);
    ASSERT_TRUE(lockTemporary(live));
    std::filesystem::path kept;
    {
        TempFile first;
        auto second = std::make_unique<TempFile>();
        // Making new files has also swept the directory: the unlocked leftover is gone, the locked
        // file stays.
        EXPECT_FALSE(std::filesystem::exists(directory / "kqvDEAD01.tmp"));
        EXPECT_TRUE(std::filesystem::exists(directory / "kqvLIVE01.tmp"));
        EXPECT_NE(first.path(), second->path());
        EXPECT_EQ(first.path().parent_path(), directory);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(first.path().filename().string().rfind("kqv", 0), 0u);
        EXPECT_EQ(first.path().extension(), ".tmp");
        EXPECT_EQ(std::filesystem::status(first.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        // Its own lock marks it live for other runs.
        int other = ::open(first.path().c_str(), O_RDWR);
        EXPECT_FALSE(claimAbandoned(other));
        ::close(other);
        std::filesystem::path secondPath = second->path();
        second.reset();
        EXPECT_FALSE(std::filesystem::exists(secondPath));
        EXPECT_TRUE(std::filesystem::exists(first.path()));
        // The path is copied out of the block so that the removal by the destructor of first can
        // be checked after it.
        kept = first.path();
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
    ::close(live);
}

TEST(TempFileTest, AThreadsScopedFolderHoldsItsNamedFilesAndGoesWithThem) {
    test::ScratchDir scratch(test::ScratchDir::Tmpdir::kInside);
    const std::filesystem::path& directory = scratch.tmpdir();
    test::WithoutUnnamedFiles named;
    ScopedFileSystemOps scope(named);
    std::filesystem::path folderPath;
    {
        // Declared before the files that go into it: they are destroyed in reverse order, so the
        // folder is empty when its own turn comes.
        ScopedTempFolder folder;
        folderPath = folder.path();
        ASSERT_FALSE(folderPath.empty());
        EXPECT_EQ(folderPath.parent_path(), directory);
        EXPECT_EQ(folderPath.filename().string().rfind("kqv", 0), 0u);
        EXPECT_EQ(std::filesystem::status(folderPath).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        TempFile inside;
        EXPECT_EQ(inside.path().parent_path(), folderPath);
        {
            ScopedTempFolder nested;
            TempFile deeper;
            EXPECT_EQ(deeper.path().parent_path(), nested.path());
        }
        // The nested folder has ended, so new files go to the outer one again.
        TempFile again;
        EXPECT_EQ(again.path().parent_path(), folderPath);
        // Another thread has no folder of this one's (nor this thread's operations).
        std::filesystem::path elsewhere;
        std::thread([&] {
            ScopedFileSystemOps alsoNamed(named);
            // The TempFile lives only to the end of this statement; its path is kept for the
            // comparison after the join.
            elsewhere = TempFile().path();
        }).join();
        EXPECT_EQ(elsewhere.parent_path(), directory);
    }
    EXPECT_FALSE(std::filesystem::exists(folderPath));
    EXPECT_EQ(TempFile().path().parent_path(), directory);
    // No folder can be made: files go where they would without one, and fail as they would.
    // (the ScratchDir gives TMPDIR back at its end)
    ::setenv("TMPDIR", "/nonexistent-kq-dir", 1);
    {
        ScopedTempFolder folder;
        EXPECT_TRUE(folder.path().empty());
        EXPECT_THROW(TempFile file, TempFileCreationException);
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory));
}

TEST(TempFileTest, TempDirectoryThatCannotHoldFilesRaises) {
    ScopedTmpdir tmpdir("/nonexistent-kq-dir");
    EXPECT_THROW(TempFile file, TempFileCreationException);
}

// Random reads, byte reads, seeks from every origin and skips, checked against the file's bytes:
// the buffer's bookkeeping must never show a byte from the wrong place.
TEST(FileInputStreamTest, MixedOperationsSeeTheFilesBytesAtEveryPosition) {
    std::vector<unsigned char> data(300000);
    // The term i / 251 makes blocks that lie 256 bytes apart differ. With i * 7 alone, bytes 0 and
    // 65536 would both be 0; with it, byte 65536 is 261 % 256 = 5, so a read from the wrong block
    // shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>((i * 7 + i / 251) % 256);
    TempFile file;
    {
        std::ofstream out(file.path(), std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    FileInputStream stream(file.path());
    // A fixed seed gives the same steps in each run, so a failure comes back at the step that the
    // trace names.
    std::mt19937 random(20261219);
    const int64_t size = static_cast<int64_t>(data.size());
    // The test's own idea of where the stream stands; each case below moves it just as the stream
    // should move.
    int64_t position = 0;
    std::vector<unsigned char> buffer(200000);
    for (int step = 0; step < 3000; ++step) {
        SCOPED_TRACE("step " + std::to_string(step) + " at " + std::to_string(position));
        switch (random() % 5) {
            case 0: {
                static const std::size_t sizes[] = {1, 3, 100, 4096, 65535, 65536, 70000, 200000};
                std::size_t wanted = sizes[random() % 8];
                std::size_t got = stream.read(buffer.data(), wanted);
                // Near the end only the rest can come: at 299000, a read of 4096 must return 1000.
                std::size_t expected =
                    static_cast<std::size_t>(std::min<int64_t>(static_cast<int64_t>(wanted), size - position));
                ASSERT_EQ(got, expected);
                ASSERT_EQ(std::memcmp(buffer.data(), data.data() + position, got), 0);
                position += static_cast<int64_t>(got);
                break;
            }
            case 1:
                ASSERT_EQ(stream.readByte(), position < size ? data[static_cast<std::size_t>(position)] : -1);
                // At the end readByte gives -1 and the position stays.
                if (position < size) ++position;
                break;
            case 2: {
                int origin = static_cast<int>(random() % 3);
                // The modulus is size + 1, so the end itself can be drawn as a target too.
                int64_t target = static_cast<int64_t>(random() % static_cast<unsigned>(size + 1));
                // Near the current place as often as not, where the buffer can serve the seek.
                if (random() % 2)
                    target = std::clamp<int64_t>(position + static_cast<int64_t>(random() % 2001) - 1000, 0, size);
                // The same target is expressed for each origin. From position 299000, target
                // 299990 is 299990 from the start, 990 from the current place and -10 from the
                // end.
                int64_t offset = origin == SeekFromStart     ? target
                                 : origin == SeekFromCurrent ? target - position
                                                             : target - size;
                stream.seek(offset, origin);
                position = target;
                break;
            }
            case 3: {
                uint64_t wanted = random() % 100000;
                ASSERT_EQ(stream.skip(wanted), std::min<uint64_t>(wanted, static_cast<uint64_t>(size - position)));
                position = std::min<int64_t>(position + static_cast<int64_t>(wanted), size);
                break;
            }
            default: ASSERT_EQ(stream.tell(), position);
        }
    }
    EXPECT_THROW(stream.seek(-1, SeekFromStart), IOException);
    // With 300000 bytes this asks for position -1, counted from the end.
    EXPECT_THROW(stream.seek(-(size + 1), SeekFromEnd), IOException);
    stream.close();
    // After close, reads behave as at the end of the input and tell gives -1, but a seek raises.
    EXPECT_EQ(stream.read(buffer.data(), 10), 0u);
    EXPECT_EQ(stream.readByte(), -1);
    EXPECT_EQ(stream.tell(), -1);
    EXPECT_THROW(stream.seek(0, SeekFromStart), IOException);
}

TEST(FileOutputStreamTest, WritesEveryByteInOrderEmptiesOrAppendsAndReportsFailures) {
    TempFile file;
    std::vector<unsigned char> expected;
    {
        FileOutputStream out(file.path(), false);
        std::mt19937 random(7);
        for (int step = 0; step < 200; ++step) {
            // Single bytes mixed in between the chunks make the chunks start at uneven offsets.
            if (random() % 4 == 0) {
                unsigned char byte = static_cast<unsigned char>(random());
                // The argument carries a bit above the low eight; the stream must write and return
                // only the byte.
                EXPECT_EQ(out.writeByte(byte | 0x100), byte);
                expected.push_back(byte);
                continue;
            }
            static const std::size_t sizes[] = {1, 500, 65535, 65536, 100000};
            std::vector<unsigned char> chunk(sizes[random() % 5]);
            for (unsigned char& c : chunk) c = static_cast<unsigned char>(random());
            EXPECT_EQ(out.write(chunk.data(), chunk.size()), chunk.size());
            expected.insert(expected.end(), chunk.begin(), chunk.end());
        }
    }
    auto contents = [&] {
        std::ifstream in(file.path(), std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(contents(), expected);
    {
        FileOutputStream out(file.path(), true);
        out.write("tail", 4);
    }
    expected.insert(expected.end(), {'t', 'a', 'i', 'l'});
    EXPECT_EQ(contents(), expected);
    {
        FileOutputStream out(file.path(), false);
        // The file held far more before, so a size of 3 shows that it was emptied. It is read
        // while the stream is still open, so flush alone must have passed the bytes on.
        out.write("new", 3);
        out.flush();
        EXPECT_EQ(std::filesystem::file_size(file.path()), 3u);
    }
    EXPECT_THROW(FileOutputStream("/nonexistent-kq-dir/file", false), FileCreateException);
    if (std::filesystem::exists("/dev/full")) {
        FileOutputStream full("/dev/full", false);
        // On Linux each write to /dev/full fails for lack of space. One byte is accepted without
        // complaint and the failure appears at the flush, while the 131072 bytes below raise in
        // write itself.
        full.write("x", 1);
        EXPECT_THROW(full.flush(), IOException);
        std::vector<unsigned char> large(1 << 17);
        EXPECT_THROW(full.write(large.data(), large.size()), IOException);
    }
}

TEST(TempFileStreamsTest, WriteThenReadBack) {
    TempFile file;
    {
        TempFileOutputStream out(file);
        out.write("hello", 5);
        out.writeByte('!');
    }
    TempFileInputStream in(file);
    // Zero-filled, so the six bytes read are followed by the terminator that the string comparison
    // needs.
    char buffer[16] = {};
    EXPECT_EQ(in.read(buffer, sizeof buffer), 6u);
    EXPECT_STREQ(buffer, "hello!");
    in.seek(1, SeekFromStart);
    EXPECT_EQ(in.readByte(), 'e');
    EXPECT_EQ(in.tell(), 2);
    { TempFileOutputStream truncating(file); }
    // Opening an output stream and writing nothing is enough to empty the file.
    EXPECT_EQ(std::filesystem::file_size(file.path()), 0u);
}

}  // namespace
}  // namespace kq

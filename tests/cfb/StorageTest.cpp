/*
 * Tests the container: trees of storages and streams are written, committed, reopened and
 * compared, along with error codes, locking and failed commits. Trees are compared as maps from
 * path to bytes, where buildSample records what it writes and streamsOf or collectStreams gives
 * what the library reads. Files are closed before they are opened in a conflicting mode, because
 * the share modes act as real locks. The last suite rewrites real documents and also compares
 * entry metadata, gathered by factsOf.
 */
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "CfbTestSupport.h"
#include "common/ReplacementFile.h"
#include "support/FailingStep.h"

namespace kq::cfbtest {
namespace {

constexpr uint32_t kReadShared = cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE;
constexpr uint32_t kWriteExclusive = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;

class StorageTest : public ScratchDirTest {};

// Creates or replaces a file and returns its open root, which holds an exclusive lock until it is
// destroyed. Version 3 uses 512-byte sectors and version 4 uses 4096.
std::unique_ptr<cfb::Storage> create(const fs::path& path, uint16_t version = 3) {
    std::unique_ptr<cfb::Storage> root;
    EXPECT_EQ(cfb::createStorage(path, kWriteExclusive | cfb::STGM_CREATE, root, nullptr, version), hr::S_OK);
    return root;
}

// Streams on both sides of the mini stream cutoff, empty ones, nested storages, and enough
// entries for several directory sectors.
std::map<std::string, Bytes> buildSample(cfb::Storage& root) {
    std::map<std::string, Bytes> expected;
    auto put = [&](cfb::Storage& storage, const std::string& prefix, const std::string& name, Bytes data) {
        // Written before the move below, which leaves data empty.
        writeStream(storage, name, data);
        expected[prefix + name] = std::move(data);
    };
    put(root, "", "Small", pattern(100, 1));
    put(root, "", "Big", pattern(10000, 2));
    put(root, "", "Empty", {});
    // Streams under 4096 bytes go to the mini stream, so this one is the smallest with sectors of
    // its own and the next is the largest without.
    put(root, "", "AtCutoff", pattern(4096, 3));
    put(root, "", "BelowCutoff", pattern(4095, 4));
    // These sizes run from 65 to 312 bytes, so they take from two to five mini sectors of 64. The
    // finished tree has 30 entries with the root, which fill eight directory sectors when a sector
    // is 512 bytes.
    for (int i = 0; i < 20; ++i)
        put(root, "", "Item" + std::to_string(i), pattern(65 + i * 13, static_cast<uint8_t>(i)));
    std::unique_ptr<cfb::Storage> sub;
    EXPECT_EQ(root.createStorage("Sub", kWriteExclusive, sub), hr::S_OK);
    // Storages are entered with a trailing slash and no data, the form collectStreams produces.
    expected["Sub/"] = {};
    put(*sub, "Sub/", "Inner", pattern(5000, 5));
    std::unique_ptr<cfb::Storage> deeper;
    EXPECT_EQ(sub->createStorage("Deeper", kWriteExclusive, deeper), hr::S_OK);
    expected["Sub/Deeper/"] = {};
    // Neither nested storage is committed here; the commit of the root has to carry them.
    put(*deeper, "Sub/Deeper/", "x", pattern(64, 6));
    return expected;
}

class StorageVersionTest : public StorageTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(StorageVersionTest, WrittenTreeReadsBackAfterCommitAndReopen) {
    fs::path file = dir_ / "sample.cfb";
    std::map<std::string, Bytes> expected;
    {
        auto root = create(file, GetParam());
        expected = buildSample(*root);
        ASSERT_EQ(root->setClass(*cfb::Guid::parse("{64818D10-4F9B-11CF-86EA-00AA00B929E8}")), hr::S_OK);
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
        // The committed document is read from the new file by the same objects.
        std::map<std::string, Bytes> live;
        // Read once through the objects that made the commit and again below from a fresh open, so
        // a root left pointing at old sectors would be noticed.
        collectStreams(*root, "", live);
        EXPECT_EQ(live, expected);
    }
    EXPECT_EQ(streamsOf(file), expected);
    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(file, kReadShared, root), hr::S_OK);
    cfb::StatStg stat;
    ASSERT_EQ(root->stat(stat, cfb::STATFLAG_NONAME), hr::S_OK);
    EXPECT_EQ(stat.clsid.toString(), "{64818D10-4F9B-11CF-86EA-00AA00B929E8}");
    Bytes bytes = slurp(file);
    // Byte 26 is the low byte of the major version. The size must be a whole number of sectors,
    // header included: a version 4 header fills all 4096 bytes.
    EXPECT_EQ(bytes[26], GetParam());
    EXPECT_EQ(bytes.size() % (GetParam() == 4 ? 4096 : 512), 0u);
}

INSTANTIATE_TEST_SUITE_P(Versions, StorageVersionTest, ::testing::Values(3, 4));

TEST_F(StorageTest, LargeFileNeedsDifatSectorsAndReadsBack) {
    // More than 109 FAT sectors: the FAT's own sector list continues in DIFAT sectors.
    fs::path file = dir_ / "large.cfb";
    // 8 MiB is 16384 sectors of 512 bytes. At 128 entries to a FAT sector that takes at least 128
    // FAT sectors, 19 more than the header can list.
    Bytes big = pattern(8 * 1024 * 1024, 9);
    {
        auto root = create(file);
        writeStream(*root, "Big", big);
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
    }
    Bytes bytes = slurp(file);
    EXPECT_GT(u32At(bytes, 72), 0u) << "DIFAT sector count";
    EXPECT_EQ(streamsOf(file).at("Big"), big);
}

TEST_F(StorageTest, NamesCompareWithoutRegardToCase) {
    fs::path file = dir_ / "names.cfb";
    {
        auto root = create(file);
        writeStream(*root, "WordDocument", pattern(10, 1));
        writeStream(*root, "\xC3\x84pfel", pattern(10, 2));  // "Äpfel"
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
    }
    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(file, kReadShared, root), hr::S_OK);
    std::unique_ptr<cfb::Stream> stream;
    // The last name differs from the stored one in a letter outside ASCII as well, so folding only
    // A to Z would not find it.
    for (const char* name : {"WordDocument", "worddocument", "WORDDOCUMENT", "\xC3\xA4PFEL"}) {
        EXPECT_EQ(root->openStream(name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream), hr::S_OK) << name;
    }
    EXPECT_EQ(root->openStream("WordDocumen", cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream),
              hr::STG_E_FILENOTFOUND);
    // stream still held the last match, so this shows that a failed open clears the pointer it was
    // given.
    EXPECT_EQ(stream, nullptr);
}

TEST_F(StorageTest, StreamReadsSeeksAndCreateRules) {
    fs::path file = dir_ / "seek.cfb";
    auto root = create(file);
    writeStream(*root, "Data", pattern(300, 1));
    std::unique_ptr<cfb::Stream> stream;
    // Without STGM_CREATE an existing stream is refused, not replaced.
    EXPECT_EQ(root->createStream("Data", kWriteExclusive, stream), hr::STG_E_FILEALREADYEXISTS);
    ASSERT_EQ(root->openStream("Data", cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream), hr::S_OK);

    uint64_t position = 0;
    // Origin 2 counts from the end, so -10 in a stream of 300 bytes gives 290. The read that
    // follows asks for 64 bytes and gets the 10 that are left, still with S_OK.
    ASSERT_EQ(stream->seek(-10, 2, &position), hr::S_OK);
    EXPECT_EQ(position, 290u);
    uint8_t buffer[64];
    std::size_t done = 0;
    ASSERT_EQ(stream->read(buffer, sizeof buffer, &done), hr::S_OK);
    EXPECT_EQ(done, 10u);
    // At the end a read succeeds with nothing, as the platform's does.
    ASSERT_EQ(stream->read(buffer, sizeof buffer, &done), hr::S_OK);
    EXPECT_EQ(done, 0u);
    // Origin 0 counts from the start, so this would land before the first byte.
    EXPECT_EQ(stream->seek(-1, 0, &position), hr::STG_E_INVALIDFUNCTION);

    // Creating over an existing stream with STGM_CREATE empties it.
    ASSERT_EQ(root->createStream("Data", kWriteExclusive | cfb::STGM_CREATE, stream), hr::S_OK);
    cfb::StatStg stat;
    ASSERT_EQ(stream->stat(stat, cfb::STATFLAG_DEFAULT), hr::S_OK);
    EXPECT_EQ(stat.size, 0u);
    EXPECT_EQ(stat.name, "Data");
    EXPECT_EQ(root->createStream("Bad/Name", kWriteExclusive, stream), hr::STG_E_INVALIDNAME);
    // A name field has room for 31 characters and a terminator, so 32 is the shortest name that is
    // too long.
    EXPECT_EQ(root->createStream(std::string(32, 'n'), kWriteExclusive, stream), hr::STG_E_INVALIDNAME);
}

TEST_F(StorageTest, OpenFailuresHaveTheirCodes) {
    fs::path text = dir_ / "text.doc";
    spit(text, Bytes{'h', 'e', 'l', 'l', 'o'});
    fs::path empty = dir_ / "empty.doc";
    spit(empty, {});
    fs::path longText = dir_ / "long.doc";
    // The first two files are shorter than a header. This one is long enough to hold one, so it
    // has to be rejected by its content.
    spit(longText, Bytes(2048, 'x'));
    // A file that exists but is not a compound file gives STG_E_FILEALREADYEXISTS, which is also
    // the platform's answer; corruption is a separate code.
    struct Case {
        fs::path path;
        int32_t expected;
    } cases[] = {
        {dir_ / "missing.doc", hr::STG_E_FILENOTFOUND},
        {text, hr::STG_E_FILEALREADYEXISTS},
        {empty, hr::STG_E_FILEALREADYEXISTS},
        {longText, hr::STG_E_FILEALREADYEXISTS},
    };
    for (const Case& c : cases) {
        std::unique_ptr<cfb::Storage> root;
        EXPECT_EQ(cfb::openStorage(c.path, kReadShared, root), c.expected) << c.path;
        EXPECT_EQ(root, nullptr);
    }
    std::unique_ptr<cfb::Storage> root;
    EXPECT_TRUE(hr::failed(cfb::openStorage(dir_, kReadShared, root)));
    // A FIFO would block an ordinary open until a writer came.
    fs::path fifo = dir_ / "fifo.doc";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // If the open waited for a writer, the test would hang here instead of failing.
    EXPECT_TRUE(hr::failed(cfb::openStorage(fifo, kReadShared, root)));
}

TEST_F(StorageTest, ShareModesBecomeLocks) {
    fs::path file = dir_ / "locked.cfb";
    // The storage is closed at once, as its own exclusive lock would refuse the opens below.
    create(file).reset();
    std::unique_ptr<cfb::Storage> first;
    std::unique_ptr<cfb::Storage> second;

    ASSERT_EQ(cfb::openStorage(file, kReadShared, first), hr::S_OK);
    EXPECT_EQ(cfb::openStorage(file, kReadShared, second), hr::S_OK) << "readers share";
    second.reset();
    EXPECT_EQ(cfb::openStorage(file, kWriteExclusive, second), hr::STG_E_SHAREVIOLATION)
        << "a reader keeps writers out";

    // A stream keeps the file, and its lock, after the storage object is gone.
    std::unique_ptr<cfb::Stream> stream;
    // The first reader would block the writer too, so it is closed before the file is opened again
    // for writing.
    first.reset();
    ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, first), hr::S_OK);
    writeStream(*first, "S", pattern(10, 1));
    ASSERT_EQ(first->openStream("S", kWriteExclusive, stream), hr::S_OK);
    first.reset();
    EXPECT_EQ(cfb::openStorage(file, kReadShared, second), hr::STG_E_SHAREVIOLATION) << "a writer keeps readers out";
    stream.reset();
    EXPECT_EQ(cfb::openStorage(file, kReadShared, second), hr::S_OK);
}

TEST_F(StorageTest, ReadOnlyStorageRefusesChanges) {
    fs::path file = dir_ / "ro.cfb";
    {
        auto root = create(file);
        writeStream(*root, "S", pattern(10, 1));
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
    }
    Bytes before = slurp(file);
    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(file, kReadShared, root), hr::S_OK);
    std::unique_ptr<cfb::Stream> stream;
    // Changes are refused at the call that asks for them: creating a stream, opening one for
    // writing, and writing to one opened for reading. None is put off until the commit.
    EXPECT_EQ(root->createStream("T", kWriteExclusive, stream), hr::STG_E_ACCESSDENIED);
    EXPECT_EQ(root->openStream("S", kWriteExclusive, stream), hr::STG_E_ACCESSDENIED);
    ASSERT_EQ(root->openStream("S", cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream), hr::S_OK);
    EXPECT_EQ(stream->write("x", 1, nullptr), hr::STG_E_ACCESSDENIED);
    // With nothing to write, a commit on a read-only storage succeeds and must not touch the file.
    EXPECT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
    EXPECT_EQ(slurp(file), before);
}

// Makes the commit fail at each of three steps in turn. The new content is written to a temporary
// file that replaces the original by a rename, so a failure up to and including that rename must
// leave the old bytes in place.
TEST_F(StorageTest, FailedCommitLeavesTheOriginalAlone) {
    fs::path file = dir_ / "doc.cfb";
    {
        auto root = create(file);
        writeStream(*root, "S", pattern(5000, 1));
        ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
    }
    Bytes before = slurp(file);
    for (const char* step : {"write", "sync", "rename"}) {
        // Declared before root so that it is destroyed after it, since root is given its address.
        test::FailingStep ops(step);
        std::unique_ptr<cfb::Storage> root;
        ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, root, &ops), hr::S_OK);
        writeStream(*root, "T", pattern(100, 2));
        EXPECT_EQ(root->commit(cfb::STGC_DEFAULT), hr::fromErrno(ENOSPC)) << step;
        // Closing comes before both checks, so that they see the directory after all cleanup.
        root.reset();
        EXPECT_EQ(slurp(file), before) << step;
        // Only doc.cfb may remain, so a count of 2 would mean a leftover file.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1) << "no temporary left";
    }
}

// What a rewrite must keep about an entry besides its content. The name is the map key, and sizes
// are covered by comparing the streams.
struct EntryFacts {
    uint32_t type;
    std::array<uint8_t, 16> clsid;
    uint32_t stateBits;
    uint64_t created;
    uint64_t modified;
    bool operator==(const EntryFacts&) const = default;
};

void collectFacts(cfb::Storage& storage, const std::string& prefix, std::map<std::string, EntryFacts>& out) {
    std::vector<cfb::StatStg> children;
    ASSERT_EQ(storage.enumerate(children), hr::S_OK);
    for (const auto& c : children) {
        // Recorded for streams and storages alike. A storage's key has no trailing slash here,
        // unlike in collectStreams; only the prefix for its children gets one.
        out[prefix + c.name] = {c.type, c.clsid.bytes, c.stateBits, c.created, c.modified};
        if (c.type != cfb::STGTY_STORAGE) continue;
        std::unique_ptr<cfb::Storage> sub;
        ASSERT_EQ(storage.openStorage(c.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, sub), hr::S_OK);
        collectFacts(*sub, prefix + c.name + "/", out);
    }
}

std::map<std::string, EntryFacts> factsOf(const fs::path& file) {
    std::unique_ptr<cfb::Storage> root;
    std::map<std::string, EntryFacts> out;
    EXPECT_EQ(cfb::openStorage(file, kReadShared, root), hr::S_OK);
    if (!root) return out;
    cfb::StatStg stat;
    root->stat(stat, cfb::STATFLAG_NONAME);
    // enumerate lists children only, so the root's facts come from its own stat and get a key of
    // their own.
    out["<root>"] = {stat.type, stat.clsid.bytes, stat.stateBits, stat.created, stat.modified};
    collectFacts(*root, "", out);
    return out;
}

class RealDocumentTest : public StorageTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealDocumentTest, RewriteKeepsEverythingElse) {
    fs::path original = fs::path(KQ_TEST_DATA_DIR) / "ole" / GetParam();
    fs::path file = dir_ / original.filename();
    fs::copy_file(original, file);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    auto streams = streamsOf(file);
    auto facts = factsOf(file);
    // An empty map would let the comparison below pass without having tested anything.
    ASSERT_FALSE(streams.empty());
    {
        std::unique_ptr<cfb::Storage> root;
        ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, root), hr::S_OK);
        writeStream(*root, "Added", pattern(700, 3));
        ASSERT_EQ(root->commit(cfb::STGC_CONSOLIDATE), hr::S_OK);
    }
    streams["Added"] = pattern(700, 3);
    EXPECT_EQ(streamsOf(file), streams);
    auto after = factsOf(file);
    // The new entry has no counterpart from before. The root's facts stay in, so a commit that
    // altered the root's times or class would fail the test.
    after.erase("Added");
    EXPECT_EQ(after, facts);
    Bytes a = slurp(original);
    Bytes b = slurp(file);
    // Compares the 26 header bytes from 8 to 33. The fields after them hold counts and sector
    // positions, which a rewrite may change.
    EXPECT_TRUE(std::equal(a.begin() + 8, a.begin() + 34, b.begin() + 8)) << "class id, version, sector size";
}

INSTANTIATE_TEST_SUITE_P(Corpus, RealDocumentTest,
                         ::testing::Values("SimpleMacro.doc", "BlockSize4096.zvi", "TestSectionDictionary.doc",
                                           "Word6.doc", "lo-custom-props.xls"),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "Word6.doc" becomes "Word6_doc".
                             std::string name = info.param;
                             for (char& c : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kq::cfbtest

/*
 * Damages compound files and property sets and checks that the library answers with an error code,
 * without crashing, hanging or changing the file. The fixture builds one sound file and keeps its
 * bytes; tests copy them, patch or scramble the copy, write it out and run exercise over it. Other
 * tests skip the container: they wrap a hand-made section with streamWithSection, give it to the
 * parser and turn the exception into a code with codeOf. The last test scrambles property sets
 * taken from real documents and also writes back whatever still parses.
 */
#include <functional>
#include <gtest/gtest.h>
#include <random>

#include "CfbTestSupport.h"
#include "cfb/detail/PropertySetCodec.h"
#include "common/Exception.h"

namespace kq::cfbtest {
namespace {

constexpr uint32_t kReadShared = cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE;
constexpr uint32_t kWriteExclusive = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;
constexpr uint32_t kEnd = 0xFFFFFFFE;

// Opens everything a reader would: every storage, every stream to its end, the user-defined
// set and each of its properties. Returns the first failure, S_OK when all of it read.
int32_t exercise(const fs::path& file) {
    std::unique_ptr<cfb::Storage> root;
    int32_t result = cfb::openStorage(file, kReadShared, root);
    if (hr::failed(result)) return result;
    // A std::function, because the lambda has to call itself. It captures by reference and never
    // outlives exercise.
    std::function<int32_t(cfb::Storage&, int)> walk = [&](cfb::Storage& storage, int depth) -> int32_t {
        std::vector<cfb::StatStg> children;
        if (int32_t r = storage.enumerate(children); hr::failed(r)) return r;
        for (const auto& child : children) {
            if (child.type == cfb::STGTY_STORAGE) {
                std::unique_ptr<cfb::Storage> sub;
                if (int32_t r = storage.openStorage(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, sub);
                    hr::failed(r)) {
                    return r;
                }
                // Bounds the recursion in case damaged links nest without end. The root is depth
                // 0; a storage found at depth 64 is still opened, but its children are not walked.
                if (depth < 64) {
                    if (int32_t r = walk(*sub, depth + 1); hr::failed(r)) return r;
                }
                continue;
            }
            std::unique_ptr<cfb::Stream> stream;
            if (int32_t r = storage.openStream(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream);
                hr::failed(r)) {
                return r;
            }
            uint8_t buffer[4096];
            for (;;) {
                std::size_t done = 0;
                if (int32_t r = stream->read(buffer, sizeof buffer, &done); hr::failed(r)) return r;
                // A read of zero bytes with a success code marks the end of the stream; a short
                // read does not stop the loop.
                if (done == 0) break;
            }
        }
        return hr::S_OK;
    };
    if (int32_t r = walk(*root, 0); hr::failed(r)) return r;
    std::unique_ptr<cfb::PropertySetStorage> sets;
    root->propertySetStorage(sets);
    std::unique_ptr<cfb::PropertyStorage> set;
    result = sets->open(cfb::FMTID_UserDefinedProperties(), cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set);
    // Having no user-defined set is a normal state of a file, not damage.
    if (result == hr::STG_E_FILENOTFOUND) return hr::S_OK;
    if (hr::failed(result)) return result;
    std::vector<std::string> names;
    set->names(names);
    for (const auto& name : names) {
        cfb::PropValue value;
        if (int32_t r = set->readMultiple(name, value); hr::failed(r)) return r;
    }
    return hr::S_OK;
}

// Holds a sound file as base_ on disk and bytes_ in memory. The offset helpers read bytes_, so
// they give positions in the undamaged layout even while a copy is being patched. They assume
// 512-byte sectors.
class HostileFileTest : public ScratchDirTest {
protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        base_ = dir_ / "base.cfb";
        std::unique_ptr<cfb::Storage> root;
        ASSERT_EQ(cfb::createStorage(base_, kWriteExclusive, root), hr::S_OK);
        writeStream(*root, "Big", pattern(200 * 1024, 1));  // 400 sectors, a FAT of 4
        // At 100 bytes this goes into the mini stream, so the file has both kinds of stream to
        // damage.
        writeStream(*root, "Small", pattern(100, 2));
        std::unique_ptr<cfb::PropertySetStorage> sets;
        root->propertySetStorage(sets);
        std::unique_ptr<cfb::PropertyStorage> set;
        ASSERT_EQ(sets->create(cfb::FMTID_UserDefinedProperties(), nullptr, 0, kWriteExclusive, set), hr::S_OK);
        ASSERT_EQ(set->writeMultiple("KQTAG2", cfb::PropValue::lpwstr("0102"), cfb::PID_FIRST_USABLE), hr::S_OK);
        ASSERT_EQ(set->commit(0), hr::S_OK);
        ASSERT_EQ(root->commit(0), hr::S_OK);
        // Everything that may hold the file is released before it is read back, because exercise
        // opens it for shared reading and an open writer would make that fail.
        set.reset();
        sets.reset();
        root.reset();
        bytes_ = slurp(base_);
        // Proves that the undamaged file passes, so a later error comes from the patch.
        ASSERT_EQ(exercise(base_), hr::S_OK);
    }

public:
    // The header takes the first 512 bytes, so sector 0 starts at 512 and sector 1 at 1024.
    static std::size_t sectorOffset(uint32_t sector) { return (std::size_t{sector} + 1) * 512; }
    std::size_t fatEntry(uint32_t sector) const {
        // One FAT sector holds 128 entries of 4 bytes, and the header lists the FAT sectors from
        // byte 76. Sector 130 is found through the second list slot, at byte 80, as entry 2, 8
        // bytes into that FAT sector.
        return sectorOffset(u32At(bytes_, 76 + 4 * (sector / 128))) + 4 * (sector % 128);
    }
    // Entries: 0 root, 1 Big, 2 Small, 3 the property set stream.
    std::size_t entry(uint32_t id) const { return sectorOffset(u32At(bytes_, 48)) + 128 * id; }
    uint32_t bigStart() const { return u32At(bytes_, entry(1) + 116); }

protected:
    fs::path base_;
    Bytes bytes_;
};

// Each case breaks one structure. failsAtOpen tells the damage that opening must notice (header,
// FAT list, directory) from the damage to stream chains and sizes that shows only when the data is
// read; exercise must report both as corrupt.
TEST_F(HostileFileTest, DamagedStructuresFailCleanly) {
    struct Case {
        const char* what;
        std::function<void(HostileFileTest&, Bytes&)> patch;
        bool failsAtOpen;
    };
    // The chain cases rely on Big lying in consecutive sectors. In the first, its sixth sector
    // points back to its third, so sectors 2 to 5 would repeat for ever. A mini stream cut to 64
    // bytes is too short for Small, whose 100 bytes need two mini sectors of 64.
    const Case cases[] = {
        {"FAT chain loops", [](auto& t, Bytes& b) { setU32(b, t.fatEntry(t.bigStart() + 5), t.bigStart() + 2); },
         false},
        {"FAT chain leaves the file", [](auto& t, Bytes& b) { setU32(b, t.fatEntry(t.bigStart() + 3), 0x00100000); },
         false},
        {"FAT chain ends early", [](auto& t, Bytes& b) { setU32(b, t.fatEntry(t.bigStart() + 3), kEnd); }, false},
        {"stream larger than the file", [](auto& t, Bytes& b) { setU32(b, t.entry(1) + 120, 0x7FFFFFF0); }, false},
        {"mini stream larger than the file", [](auto& t, Bytes& b) { setU32(b, t.entry(0) + 120, 0x7FFFFFC0); }, false},
        {"mini stream smaller than its stream", [](auto& t, Bytes& b) { setU32(b, t.entry(0) + 120, 64); }, false},
        {"directory chain loops", [](auto& t, Bytes& b) { setU32(b, t.fatEntry(u32At(b, 48)), u32At(b, 48)); }, true},
        {"directory entry is its own sibling", [](auto& t, Bytes& b) { setU32(b, t.entry(1) + 68, 1); }, true},
        {"directory links back to the root", [](auto& t, Bytes& b) { setU32(b, t.entry(1) + 72, 0); }, true},
        {"directory link out of range", [](auto& t, Bytes& b) { setU32(b, t.entry(2) + 68, 100000); }, true},
        {"root entry of the wrong kind", [](auto& t, Bytes& b) { b[t.entry(0) + 66] = 1; }, true},
        {"name longer than its field", [](auto& t, Bytes& b) { b[t.entry(1) + 64] = 200; }, true},
        {"absurd FAT size", [](auto&, Bytes& b) { setU32(b, 44, 0x0FFFFFFF); }, true},
        {"FAT sector past the end", [](auto&, Bytes& b) { setU32(b, 76, 0x10000); }, true},
        {"unknown sector size", [](auto&, Bytes& b) { b[30] = 7; }, true},
        {"DIFAT loops",
         [](auto& t, Bytes& b) {
             // 300 FAT sectors need a DIFAT chain; its one sector links to itself.
             setU32(b, 44, 300);
             // Big's first sector is turned into the DIFAT sector, so the file need not grow. The
             // header has room for 109 FAT sectors, which is why a count of 300 makes the reader
             // follow the chain.
             uint32_t sector = t.bigStart();
             setU32(b, 68, sector);
             // The first 127 slots name sector 0, which exists. The last slot, at byte 508, is the
             // link to the next DIFAT sector.
             for (int i = 0; i < 127; ++i) setU32(b, sectorOffset(sector) + 4 * i, 0);
             setU32(b, sectorOffset(sector) + 4 * 127, sector);
         },
         true},
        {"truncated in the middle", [](auto&, Bytes& b) { b.resize(b.size() / 2); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new copy for each case keeps the patches from adding up.
        Bytes bytes = bytes_;
        c.patch(*this, bytes);
        fs::path file = dir_ / "hostile.cfb";
        spit(file, bytes);
        std::unique_ptr<cfb::Storage> root;
        int32_t opened = cfb::openStorage(file, kReadShared, root);
        EXPECT_EQ(opened, c.failsAtOpen ? hr::STG_E_DOCFILECORRUPT : hr::S_OK);
        // root may still be open here; both opens are shared reads, so they do not get in each
        // other's way.
        EXPECT_EQ(exercise(file), hr::STG_E_DOCFILECORRUPT);
        // A write through a damaged file fails and leaves it as it was.
        if (root) {
            // The read lock has to go before the same file can be opened for writing.
            root.reset();
            ASSERT_EQ(cfb::openStorage(file, kWriteExclusive, root), hr::S_OK);
            // The new stream itself is accepted; it is the commit that has to run into the damage.
            writeStream(*root, "New", pattern(10, 1));
            EXPECT_EQ(root->commit(0), hr::STG_E_DOCFILECORRUPT);
            // Closing first means that anything written on destruction would show in the
            // comparison too.
            root.reset();
            EXPECT_EQ(slurp(file), bytes);
        }
    }
}

// Runs 600 damaged copies through exercise. A crash or an endless loop shows as the test process
// dying or not returning, so the check at the end only looks at the result code.
TEST_F(HostileFileTest, RandomDamageNeverCrashesOrHangs) {
    // The constant seed makes a failing round repeatable: the standard defines the output of
    // mt19937, and plain remainders avoid distributions that differ between libraries.
    std::mt19937 random(20261219);
    fs::path file = dir_ / "fuzzed.cfb";
    // Header, FAT and directory sit at the start and the end of the file; hit them most.
    std::size_t dirOffset = sectorOffset(u32At(bytes_, 48));
    for (int round = 0; round < 600; ++round) {
        Bytes bytes = bytes_;
        int flips = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < flips; ++i) {
            std::size_t at = 0;
            // One third of the hits go to the header, one third to the part from the directory to
            // the end, and the rest anywhere.
            switch (random() % 3) {
                case 0: at = random() % 512; break;
                case 1: at = dirOffset + random() % (bytes.size() - dirOffset); break;
                default: at = random() % bytes.size(); break;
            }
            bytes[at] = static_cast<uint8_t>(random());
        }
        spit(file, bytes);
        int32_t result = exercise(file);
        // Any error code will do, but a success code other than S_OK is not accepted.
        EXPECT_TRUE(result == hr::S_OK || hr::failed(result));
    }
}

TEST(HostileRealFileTest, SectorsPastTheEndFailToOpen) {
    std::unique_ptr<cfb::Storage> root;
    EXPECT_EQ(cfb::openStorage(fs::path(KQ_TEST_DATA_DIR) / "ole" / "ReferencesInvalidSectors.mpp", kReadShared, root),
              hr::STG_E_DOCFILECORRUPT);
}

// Property set bytes, fed to the parser directly.
Bytes streamWithSection(const Bytes& section) {
    // The header is 24 bytes, followed by a section count of 4 and one table entry of 20, made up
    // of the 16-byte format id and a 4-byte offset. The section therefore starts at 24 + 24 = 48.
    Bytes out = cfb::detail::newStreamHeader();
    Bytes tail(4 + 20, 0);
    setU32(tail, 0, 1);
    std::copy(cfb::FMTID_UserDefinedProperties().bytes.begin(), cfb::FMTID_UserDefinedProperties().bytes.end(),
              tail.begin() + 4);
    setU32(tail, 20, static_cast<uint32_t>(out.size() + tail.size()));
    out.insert(out.end(), tail.begin(), tail.end());
    out.insert(out.end(), section.begin(), section.end());
    return out;
}

// A section with a Unicode code page and one dictionary holding "AB" for id 2.
Bytes sampleSection() {
    // The parts add up to the size field: 8 for size and count, 16 for two id and offset pairs, 8
    // for the code page, 20 for the dictionary. The name length counts the terminator, so "AB"
    // takes 3 characters or 6 bytes, and 2 bytes of padding follow.
    return {52, 0, 0, 0, 2,    0,    0, 0,                              // size, count
            1,  0, 0, 0, 24,   0,    0, 0, 0, 0, 0, 0, 32,  0, 0,   0,  // code page at 24, dictionary at 32
            2,  0, 0, 0, 0xB0, 0x04, 0, 0,                              // VT_I2 1200
            1,  0, 0, 0, 2,    0,    0, 0, 3, 0, 0, 0, 'A', 0, 'B', 0, 0, 0, 0, 0};  // 1 entry, id 2, 3 chars
}

// Runs body and gives its outcome as a code: S_OK when nothing is thrown, and -1 for an exception
// without detail, which matches no expected code. Exceptions of other types pass through and fail
// the test.
int32_t codeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const Exception& e) {
        return e.detail() ? e.detail()->code() : -1;
    }
    return hr::S_OK;
}

TEST(HostilePropertySetTest, OffsetsCountsAndLengthsPastTheirBoundsAreCorrupt) {
    Bytes good = sampleSection();
    // The unpatched section must parse, or the cases below would prove nothing.
    ASSERT_EQ(codeOf([&] { cfb::detail::parseSection(cfb::detail::parseStream(streamWithSection(good)).sections[0]); }),
              hr::S_OK);
    // A case sets one of the two patches and leaves the other null. patchSection works on offsets
    // within the section before it is wrapped; patchStream works on the finished stream, where the
    // count is at 24 and the section offset at 44.
    struct Case {
        const char* what;
        std::function<void(Bytes&)> patchStream;
        std::function<void(Bytes&)> patchSection;
    };
    const Case cases[] = {
        {"section count absurd", [](Bytes& s) { setU32(s, 24, 0xFFFFFFFF); }, nullptr},
        {"section offset past the stream", [](Bytes& s) { setU32(s, 44, 0x7FFFFFFF); }, nullptr},
        {"section size past the stream", nullptr, [](Bytes& s) { setU32(s, 0, 4096); }},
        {"property count absurd", nullptr, [](Bytes& s) { setU32(s, 4, 0x20000000); }},
        {"property offset past the section", nullptr, [](Bytes& s) { setU32(s, 20, 400); }},
        {"dictionary count absurd", nullptr, [](Bytes& s) { setU32(s, 32, 0x7FFFFFFF); }},
        {"dictionary name past the section", nullptr, [](Bytes& s) { setU32(s, 40, 0x40000000); }},
        {"truncated stream", [](Bytes& s) { s.resize(30); }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes section = good;
        if (c.patchSection) c.patchSection(section);
        Bytes stream = streamWithSection(section);
        if (c.patchStream) c.patchStream(stream);
        // at(0) throws if no section came back, and codeOf does not catch that, so an empty result
        // cannot pass for corruption.
        EXPECT_EQ(codeOf([&] { cfb::detail::parseSection(cfb::detail::parseStream(stream).sections.at(0)); }),
                  hr::STG_E_DOCFILECORRUPT);
    }
    // In turn: a string of 0xFFFFFFFF bytes; a wide string of 0x40000000 characters, whose size in
    // bytes no longer fits a signed 32-bit number; a blob that claims 9 bytes and has 4; and a
    // value shorter than its type field.
    for (Bytes raw : {Bytes{30, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 'a', 0, 0, 0}, Bytes{31, 0, 0, 0, 0, 0, 0, 0x40},
                      Bytes{65, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4}, Bytes{65, 0}}) {
        EXPECT_EQ(codeOf([&] { cfb::detail::decodeValue(raw, 1200); }), hr::STG_E_DOCFILECORRUPT);
    }
}

TEST_F(HostileFileTest, DamagedPropertySetsFailAtTheirOwnStep) {
    // Through the whole library: a bad set fails its open, a bad value its read.
    auto withSet = [&](const Bytes& stream) {
        fs::path file = dir_ / "props.cfb";
        // This root is gone when the lambda returns, which frees the exclusive lock before the
        // caller opens the file.
        std::unique_ptr<cfb::Storage> root;
        EXPECT_EQ(cfb::createStorage(file, kWriteExclusive | cfb::STGM_CREATE, root), hr::S_OK);
        writeStream(*root, "\005DocumentSummaryInformation", stream);
        EXPECT_EQ(root->commit(0), hr::S_OK);
        return file;
    };
    auto twoSections = [](Bytes user) {
        Bytes first = {16, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 16, 0, 0, 0, 2, 0, 0, 0, 0xB0, 4, 0, 0};
        // The size must cover 8 bytes of size and count, 8 of table entry and 8 of value, which
        // makes 24.
        first[0] = 24;
        Bytes out = cfb::detail::newStreamHeader();
        Bytes table(4 + 40, 0);
        setU32(table, 0, 2);
        std::copy(cfb::FMTID_DocSummaryInformation().bytes.begin(), cfb::FMTID_DocSummaryInformation().bytes.end(),
                  table.begin() + 4);
        std::copy(cfb::FMTID_UserDefinedProperties().bytes.begin(), cfb::FMTID_UserDefinedProperties().bytes.end(),
                  table.begin() + 24);
        // The table is 4 + 2 * 20 = 44 bytes, with the offsets at 20 and 40. After the 24-byte
        // header the first section starts at 68 and the user section at 68 + 24 = 92.
        setU32(table, 20, static_cast<uint32_t>(out.size() + table.size()));
        setU32(table, 40, static_cast<uint32_t>(out.size() + table.size() + first.size()));
        out.insert(out.end(), table.begin(), table.end());
        out.insert(out.end(), first.begin(), first.end());
        out.insert(out.end(), user.begin(), user.end());
        return out;
    };
    Bytes section = sampleSection();
    // A value for id 2 whose blob claims more bytes than the section holds.
    section.insert(section.end(), {65, 0, 0, 0, 0xF0, 0xFF, 0, 0, 1, 2, 3, 4});
    setU32(section, 0, static_cast<uint32_t>(section.size()));
    setU32(section, 4, 3);
    // The section is taken apart after its two table entries to make room for a third. Those 8
    // bytes push everything behind them back, so the old offsets 24 and 32 become 32 and 40, and
    // the blob appended at 52 ends up at 60. The total is 24 + 8 + 40 = 72 bytes.
    Bytes withValue(section.begin(), section.begin() + 24);
    Bytes entry(8, 0);
    setU32(entry, 0, 2);
    setU32(entry, 4, static_cast<uint32_t>(sampleSection().size() + 8));
    withValue.insert(withValue.end(), entry.begin(), entry.end());
    for (auto& offset : {12, 20}) setU32(withValue, offset, u32At(withValue, offset) + 8);
    withValue.insert(withValue.end(), section.begin() + 24, section.end());
    setU32(withValue, 0, static_cast<uint32_t>(withValue.size()));

    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::openStorage(withSet(twoSections(withValue)), kReadShared, root), hr::S_OK);
    std::unique_ptr<cfb::PropertySetStorage> sets;
    root->propertySetStorage(sets);
    std::unique_ptr<cfb::PropertyStorage> set;
    ASSERT_EQ(sets->open(cfb::FMTID_UserDefinedProperties(), cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set),
              hr::S_OK);
    cfb::PropValue value;
    // The name leads through the dictionary to id 2, and only now is the blob's length of 0xFFF0
    // checked against the 4 bytes present. Opening the set has not looked at it.
    EXPECT_EQ(set->readMultiple("ab", value), hr::STG_E_DOCFILECORRUPT);
    // All three are dropped before withSet creates the same file again, since an open reader keeps
    // writers out.
    root.reset();
    set.reset();
    sets.reset();

    Bytes absurd = withValue;
    setU32(absurd, 40, 0x7FFFFFFF);  // dictionary count
    ASSERT_EQ(cfb::openStorage(withSet(twoSections(absurd)), kReadShared, root), hr::S_OK);
    root->propertySetStorage(sets);
    // The dictionary is needed to open the set, so this damage is reported one step earlier than
    // the bad blob.
    EXPECT_EQ(sets->open(cfb::FMTID_UserDefinedProperties(), cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set),
              hr::STG_E_DOCFILECORRUPT);
}

}  // namespace
}  // namespace kq::cfbtest

namespace kq::cfbtest {
namespace {

TEST(HostilePropertySetTest, RandomDamageIsRefusedOrReadAndWrittenBack) {
    // Office-written property set streams, damaged at random: each either fails as corrupt or
    // parses; what parses must also survive being written back and read again.
    std::vector<Bytes> samples;
    for (const char* name : {"lo-custom-props.doc", "TestSectionDictionary.doc"}) {
        auto streams = streamsOf(fs::path(KQ_TEST_DATA_DIR) / "ole" / name);
        samples.push_back(streams.at("\005DocumentSummaryInformation"));
    }
    std::mt19937 random(7);
    int parsed = 0;
    for (int round = 0; round < 4000; ++round) {
        Bytes bytes = samples[round % samples.size()];
        int flips = 1 + static_cast<int>(random() % 4);
        for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
        // About one round in eight also cuts the stream to a random shorter length, which may be
        // zero.
        if (random() % 8 == 0) bytes.resize(random() % bytes.size());
        try {
            auto stream = cfb::detail::parseStream(bytes);
            for (const Bytes& raw : stream.sections) {
                auto section = cfb::detail::parseSection(raw);
                for (const auto& property : section.properties) {
                    // The dictionary starts with an entry count instead of a type, so it cannot be
                    // decoded as a value.
                    if (property.id != cfb::PID_DICTIONARY) cfb::detail::decodeValue(property.raw, section.codePage);
                }
                // Marked as changed though nothing was edited, so that serializeSection is given a
                // changed dictionary to write.
                section.dictionaryChanged = true;
                auto again = cfb::detail::parseSection(cfb::detail::serializeSection(section));
                EXPECT_EQ(again.dictionary.size(), section.dictionary.size());
            }
            // Counted only after each section has made the round trip. The check below the loop
            // uses it to show that the write-back path ran at all.
            ++parsed;
        } catch (const OLEStorageException& e) {
            ASSERT_NE(e.detail(), nullptr);
            EXPECT_EQ(e.detail()->code(), hr::STG_E_DOCFILECORRUPT);
        }
    }
    EXPECT_GT(parsed, 0);
}

}  // namespace
}  // namespace kq::cfbtest

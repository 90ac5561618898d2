/*
 * Builds small compound files on the spot and checks what the storage and stream wrappers return
 * or throw when they read them. Each test writes its input into the scratch folder through the cfb
 * layer, then opens it with an OLEStorage, which the stream classes and the OldVersion check take
 * as their source. Failures are told apart by exception type and, in places, by the exact message
 * text.
 */
#include "filetype/OLEStorage.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

#include "cfb/Storage.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "filetype/OLEStream.h"
#include "filetype/OldVersion.h"
#include "filetype/Stream.h"
#include "support/ScratchDir.h"

namespace kq::filetype {
namespace {

namespace fs = std::filesystem;

class OLEStorageTest : public test::ScratchDirTest {
protected:
    // A compound file holding the named streams, each filled with its own name.
    fs::path makeFile(const std::string& name, const std::vector<std::string>& streams) {
        fs::path path = dir_ / name;
        std::unique_ptr<cfb::Storage> root;
        EXPECT_EQ(cfb::createStorage(path, cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, root), hr::S_OK);
        for (const std::string& stream : streams) {
            std::unique_ptr<cfb::Stream> out;
            EXPECT_EQ(root->createStream(stream, cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, out), hr::S_OK);
            // Only the characters are written, with no terminating null, so "WordDocument" gives a
            // stream of 12 bytes.
            out->write(stream.data(), stream.size(), nullptr);
        }
        // The exclusive handle is released when root goes out of scope on return, which lets the
        // caller open the path.
        EXPECT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
        return path;
    }
};

TEST_F(OLEStorageTest, OpenFailuresRaiseTheirOwnExceptions) {
    fs::path file = makeFile("held.ppt", {"PowerPoint Document"});
    std::unique_ptr<cfb::Storage> holder;
    ASSERT_EQ(cfb::openStorage(file, cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE, holder), hr::S_OK);
    OLEStorage locked;
    EXPECT_THROW(locked.open(file), OLEStorageSharingException);
    holder.reset();
    // The same object is used again, so a failed open must leave it able to open later.
    EXPECT_NO_THROW(locked.open(file));

    fs::path text = dir_ / "notes.txt";
    std::ofstream(text) << "not a compound file\n";
    OLEStorage plain;
    EXPECT_THROW(plain.open(text), OLEStorageNotStorageException);

    fs::path missing = dir_ / "missing.doc";
    OLEStorage absent;
    try {
        absent.open(missing);
        FAIL() << "a missing file opened";
    } catch (const OLEStorageException&) {
        FAIL() << "a missing file is a plain Exception";
    } catch (const Exception& e) {
        // Fatal on purpose, because the next line dereferences the detail.
        ASSERT_NE(e.detail(), nullptr);
        EXPECT_EQ(e.detail()->code(), hr::STG_E_FILENOTFOUND);
        EXPECT_EQ(std::string(e.what()),
                  "General exception: HRESULT(80030002) - opening storage [" + missing.string() + "]");
    }
    EXPECT_THROW(absent.readStorage(), Exception);
    EXPECT_THROW(absent.writeStorage(), Exception);
}

TEST_F(OLEStorageTest, StreamsOpenReadSeekAndReportTheirEnd) {
    OLEStorage storage;
    storage.open(makeFile("doc.doc", {"WordDocument"}));

    OLEStream probe;
    // OLEStream reports a missing stream by returning false, while Stream below throws and names
    // it.
    EXPECT_FALSE(probe.open(storage, "1Table"));
    EXPECT_FALSE(probe.isOpen());
    Stream missing("1Table");
    try {
        missing.open(storage);
        FAIL();
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "I/O exception: Error opening stream [1Table]");
    }

    Stream stream("worddocument");  // names compare without regard to case
    stream.open(storage);
    EXPECT_TRUE(stream.isOpen());
    EXPECT_TRUE(stream.hasAtLeast(12));
    EXPECT_FALSE(stream.hasAtLeast(13));
    char buffer[32] = {};
    // Asking for nothing returns 0 here, unlike the read at the end, which throws.
    EXPECT_EQ(stream.read(buffer, 0), 0u);
    stream.seek(4, 0);
    EXPECT_EQ(stream.tell(), 4u);
    // Skipping "Word" leaves 12 - 4 = 8 bytes, so a request for 32 comes back short without an
    // error.
    EXPECT_EQ(stream.read(buffer, sizeof buffer), 8u);
    EXPECT_EQ(std::string(buffer, 8), "Document");
    try {
        // The position is now 12, the end of the stream.
        stream.read(buffer, sizeof buffer);
        FAIL() << "a read at the end returned";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()), "I/O exception: HRESULT(0) - reading 0 bytes from stream");
    }
    // Nothing opens a write storage, so the write side reports the missing handle.
    Stream out("New");
    EXPECT_THROW(out.create(storage), Exception);
}

TEST_F(OLEStorageTest, OldPowerPointIsRecognisedByItsStreams) {
    struct Case {
        std::vector<std::string> streams;
        bool old;
    } cases[] = {
        {{"PP40"}, true},
        {{"Header", "PowerPoint Document"}, true},
        {{"PowerPoint Document", "Current User"}, false},
        {{}, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        OLEStorage storage;
        // The index advances here, so a failure on p0.ppt prints 1.
        storage.open(makeFile("p" + std::to_string(index++) + ".ppt", c.streams));
        if (c.old) {
            // The check runs in the constructor. The braces matter: OldVersion(storage) as a
            // statement would declare a new variable named storage.
            EXPECT_THROW(OldVersion{storage}, OldVersionException) << index;
        } else {
            EXPECT_NO_THROW(OldVersion{storage}) << index;
        }
    }
}

}  // namespace
}  // namespace kq::filetype

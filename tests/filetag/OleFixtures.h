/*
 * Builds and inspects small OLE compound files for the tests. makeDocument writes a document with
 * or without a user-defined property set, and readProperty and userSetCodePage open the file again
 * to report what is stored, using the cfb library directly and not the tag classes. The readers
 * deny writing while they look, so a test must first let go of its own writing accessor.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cfb/PropertySet.h"
#include "cfb/Storage.h"
#include "common/HResult.h"
#include "support/ScratchDir.h"

namespace kq::oletest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Properties = std::vector<std::pair<std::string, cfb::PropValue>>;

constexpr uint32_t kWriteExclusive = cfb::STGM_READWRITE | cfb::STGM_SHARE_EXCLUSIVE;

// Gives the whole file as bytes for before-and-after comparisons. A file that cannot be opened
// yields an empty vector, not an error.
inline Bytes slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A folder of its own per test, removed afterwards.
class OleTempDir : public kq::test::ScratchDirTest {
protected:
    fs::path copyOfSample(const std::string& name) {
        fs::path file = dir_ / name;
        fs::copy_file(fs::path(KQ_TEST_DATA_DIR) / "ole" / name, file);
        // copy_file carries over the permissions of the sample, which may be read-only, and the
        // tests need to write to the copy.
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        return file;
    }
};

// A compound file with a document stream and, unless properties is null, a user-defined set
// holding them (code-page strings when ansi).
inline void makeDocument(const fs::path& path, const Properties* properties, bool ansi = false) {
    // An ASSERT in here ends only this function, and the calling test goes on; it also requires
    // the return type void. An existing file at the path is replaced because of STGM_CREATE.
    std::unique_ptr<cfb::Storage> root;
    ASSERT_EQ(cfb::createStorage(path, kWriteExclusive | cfb::STGM_CREATE, root), hr::S_OK);
    std::unique_ptr<cfb::Stream> stream;
    ASSERT_EQ(root->createStream("WordDocument", kWriteExclusive, stream), hr::S_OK);
    Bytes body(1500, 0x5A);
    ASSERT_EQ(stream->write(body.data(), body.size(), nullptr), hr::S_OK);
    if (properties) {
        std::unique_ptr<cfb::PropertySetStorage> sets;
        ASSERT_EQ(root->propertySetStorage(sets), hr::S_OK);
        std::unique_ptr<cfb::PropertyStorage> set;
        ASSERT_EQ(sets->create(cfb::FMTID_UserDefinedProperties(), nullptr,
                               ansi ? cfb::PROPSETFLAG_ANSI : cfb::PROPSETFLAG_DEFAULT, kWriteExclusive, set),
                  hr::S_OK);
        for (const auto& [name, value] : *properties) {
            // Names that are new to the set get ids from PID_FIRST_USABLE upwards; the ids below
            // it are reserved.
            ASSERT_EQ(set->writeMultiple(name, value, cfb::PID_FIRST_USABLE), hr::S_OK);
        }
        // The set is committed first and the root last, as the root's commit is what brings the
        // whole document to the file.
        ASSERT_EQ(set->commit(cfb::STGC_DEFAULT), hr::S_OK);
    }
    ASSERT_EQ(root->commit(cfb::STGC_DEFAULT), hr::S_OK);
}

// The stored value of one user-defined property, and whether the set is ANSI.
inline bool readProperty(const fs::path& path, const std::string& name, cfb::PropValue& value, bool* ansi = nullptr) {
    // False can mean that the file did not open, that it has no user-defined set, or that the set
    // lacks this property.
    std::unique_ptr<cfb::Storage> root;
    if (cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root) != hr::S_OK) return false;
    std::unique_ptr<cfb::PropertySetStorage> sets;
    root->propertySetStorage(sets);
    std::unique_ptr<cfb::PropertyStorage> set;
    if (sets->open(cfb::FMTID_UserDefinedProperties(), cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set) != hr::S_OK) {
        return false;
    }
    // Filled in before the property is looked up, so it is valid even when the property turns out
    // to be missing.
    if (ansi) {
        cfb::PropStat stat;
        set->stat(stat);
        *ansi = (stat.flags & cfb::PROPSETFLAG_ANSI) != 0;
    }
    return set->readMultiple(name, value) == hr::S_OK;
}

// The code page of the user-defined set; 0 when there is none.
inline uint16_t userSetCodePage(const fs::path& path) {
    // A file that cannot be opened, for example because a writer still holds it, also gives 0 and
    // then looks like one without a set.
    std::unique_ptr<cfb::Storage> root;
    if (cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root) != hr::S_OK) return 0;
    std::unique_ptr<cfb::PropertySetStorage> sets;
    root->propertySetStorage(sets);
    std::unique_ptr<cfb::PropertyStorage> set;
    if (sets->open(cfb::FMTID_UserDefinedProperties(), cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set) != hr::S_OK) {
        return 0;
    }
    cfb::PropStat stat;
    set->stat(stat);
    return stat.codePage;
}

}  // namespace kq::oletest

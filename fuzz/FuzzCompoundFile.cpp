// A compound file from any bytes, read the way the tag readers and the file type test read it:
// every storage and stream of the tree, and the property sets with their names and values.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "cfb/PropertySet.h"
#include "cfb/Storage.h"
#include "common/Exception.h"

namespace cfb = kq::cfb;

namespace {

void readProperties(cfb::Storage& storage) {
    std::unique_ptr<cfb::PropertySetStorage> sets;
    if (storage.propertySetStorage(sets) != 0) return;
    for (const cfb::Guid* fmtid :
         {&cfb::FMTID_SummaryInformation(), &cfb::FMTID_DocSummaryInformation(), &cfb::FMTID_UserDefinedProperties()}) {
        std::unique_ptr<cfb::PropertyStorage> set;
        // A set that is missing or does not open is skipped, and the next one is still tried.
        if (sets->open(*fmtid, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, set) != 0) continue;
        cfb::PropStat stat;
        set->stat(stat);
        std::vector<std::string> names;
        if (set->names(names) != 0) continue;
        for (const auto& name : names) {
            cfb::PropValue value;
            set->readMultiple(name, value);
        }
        // Ids 0 to 31 are asked for whether or not the set has them, so lookups of absent ids are
        // exercised too. The values and results are dropped.
        for (uint32_t id = 0; id < 32; ++id) {
            cfb::PropValue value;
            set->readMultiple(id, value);
        }
    }
}

void walk(cfb::Storage& storage, int depth) {
    // The root is depth 0, so storages down to depth 8 are listed and those at depth 9 return at
    // once. This bounds the recursion when the input nests deeply.
    if (depth > 8) return;
    std::vector<cfb::StatStg> children;
    if (storage.enumerate(children) != 0) return;
    for (const auto& child : children) {
        if (child.type == cfb::STGTY_STREAM) {
            std::unique_ptr<cfb::Stream> stream;
            if (storage.openStream(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, stream) != 0) continue;
            char buffer[4096];
            std::size_t done = 0;
            // Reads to the end and discards the data; a failed read or one of 0 bytes stops the
            // loop. A stream of 10000 bytes can take reads of 4096, 4096 and 1808 before the empty
            // one.
            while (stream->read(buffer, sizeof buffer, &done) == 0 && done > 0) {}
        } else if (child.type == cfb::STGTY_STORAGE) {
            std::unique_ptr<cfb::Storage> inner;
            if (storage.openStorage(child.name, cfb::STGM_READ | cfb::STGM_SHARE_EXCLUSIVE, inner) == 0) {
                walk(*inner, depth + 1);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = (std::filesystem::temp_directory_path() / "kqfuzzXXXXXX.cfb").string();
    // The 4 is the length of ".cfb", which stays in place while the six X characters before it are
    // replaced in the string itself.
    int fd = mkstemps(path.data(), 4);
    if (fd < 0) return 0;
    // After a short write the file would not be the given input, so parsing is skipped.
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        try {
            std::unique_ptr<cfb::Storage> root;
            // A refusal by result code or by kq::Exception is a normal outcome for arbitrary
            // bytes. The root is released at the end of the try block, before the file is
            // unlinked.
            if (cfb::openStorage(path, cfb::STGM_READ | cfb::STGM_SHARE_DENY_WRITE, root) == 0) {
                walk(*root, 0);
                readProperties(*root);
            }
        } catch (const kq::Exception&) {}
    }
    ::unlink(path.c_str());
    return 0;
}

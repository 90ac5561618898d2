#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "common/InputFile.h"
#include "filetag/FileTagBase.h"
#include "filetag/TagEncoding.h"

namespace kq {

class FileSystemOps;
namespace cfb {
class Storage;
}

}  // namespace kq

namespace kq::filetag {

// The tag of a compound-file Office document: one tag blob, kept in the user-defined property
// set as "KQTAG" (the bytes) and "KQTAG2" (their hexadecimal text).
//
// Reading opens the document for reading with a shared lock, held while the accessor lives, so
// read-only documents read and no writer changes the file underneath. write() reopens a path for
// writing with an exclusive lock; an open file given to the accessor it writes from that same
// open file, under the read's lock. Either refuses when the name is no longer the file read, and
// replaces the file only when the whole commit succeeds.
class FileTagOLE : public FileTagBase {
public:
    // ops is the file-system seam for the rewrite (tests); the real system when null.
    explicit FileTagOLE(std::filesystem::path path, FileSystemOps* ops = nullptr);
    // Reads that open file, and a write() writes from it.
    explicit FileTagOLE(std::shared_ptr<const InputFile> file);
    ~FileTagOLE() override;

    // Whether the file opens as a compound file, which is what makes a document an OLE one; the
    // test only reads, so read-only documents are recognised too. A compound file that is
    // damaged or locked by a writer counts too: reading it then fails with that reason.
    static bool recognises(const std::filesystem::path& path);
    static bool recognises(const InputFile& file);

    void write() override;

    // The tag blob as each of the two properties holds it; a copy is absent when its property is
    // missing or of a type that holds no tag. Throws IOException when the document does not open.
    struct StoredCopies {
        std::optional<tagcodec::Bytes> blob;  // "KQTAG"
        std::optional<tagcodec::Bytes> text;  // "KQTAG2", decoded from hexadecimal
    };
    static StoredCopies readStoredCopies(const std::filesystem::path& path);
    static StoredCopies readStoredCopies(const InputFile& file);

protected:
    void load() override;

private:
    std::shared_ptr<const InputFile> file_;
    std::shared_ptr<cfb::Storage> storage_;
    // The file the tag was read from; write() must reopen that same file.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> readFrom_;
    std::vector<tagcodec::KeptRecord> kept_;
    FileSystemOps* ops_;
};

}  // namespace kq::filetag

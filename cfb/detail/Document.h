#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/detail/Bytes.h"
#include "cfb/detail/LockedFile.h"

namespace kq {
class FileSystemOps;
}

namespace kq::cfb::detail {

inline constexpr uint32_t kMaxRegularSector = 0xFFFFFFFA;
inline constexpr uint32_t kDifatSector = 0xFFFFFFFC;
inline constexpr uint32_t kFatSector = 0xFFFFFFFD;
inline constexpr uint32_t kEndOfChain = 0xFFFFFFFE;
inline constexpr uint32_t kFreeSector = 0xFFFFFFFF;
inline constexpr uint32_t kNoStream = 0xFFFFFFFF;

inline constexpr uint8_t kTypeUnused = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

inline constexpr uint32_t kMiniSectorSize = 64;
inline constexpr uint32_t kMiniStreamCutoff = 4096;
inline constexpr uint32_t kDirEntrySize = 128;

// The header sector: the signature, then its fields at these byte offsets.
inline constexpr uint8_t kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
inline constexpr std::size_t kHeaderSize = 512;
inline constexpr std::size_t kHeaderClassId = 8;  // 16 bytes
inline constexpr std::size_t kHeaderMinorVersion = 24;
inline constexpr std::size_t kHeaderMajorVersion = 26;
inline constexpr std::size_t kHeaderByteOrder = 28;
inline constexpr std::size_t kHeaderSectorShift = 30;
inline constexpr std::size_t kHeaderMiniSectorShift = 32;
inline constexpr std::size_t kHeaderDirectorySectors = 40;
inline constexpr std::size_t kHeaderFatSectors = 44;
inline constexpr std::size_t kHeaderFirstDirectorySector = 48;
inline constexpr std::size_t kHeaderTransactionSignature = 52;
inline constexpr std::size_t kHeaderMiniStreamCutoff = 56;
inline constexpr std::size_t kHeaderFirstMiniFatSector = 60;
inline constexpr std::size_t kHeaderMiniFatSectors = 64;
inline constexpr std::size_t kHeaderFirstDifatSector = 68;
inline constexpr std::size_t kHeaderDifatSectors = 72;
inline constexpr std::size_t kHeaderDifat = 76;  // the first kHeaderDifatEntries FAT sectors
inline constexpr std::size_t kHeaderDifatEntries = 109;

// A directory entry (kDirEntrySize bytes): its fields at these byte offsets. The name field holds
// UTF-16 units with a terminator and ends where its length in bytes begins.
enum DirEntryOffset : std::size_t {
    kEntryName = 0,
    kEntryNameLength = 64,
    kEntryType = 66,  // one byte, then the colour's
    kEntryColor = 67,
    // The red-black tree's links: the siblings, then a storage's first child.
    kEntryLeft = 68,
    kEntryRight = 72,
    kEntryChild = 76,
    kEntryClassId = 80,  // 16 bytes
    kEntryStateBits = 96,
    // Creation and modification times (FILETIME), then the stream's first sector and its size.
    kEntryCreated = 100,
    kEntryModified = 108,
    kEntryStart = 116,
    kEntrySize = 120,
};

struct DirEntry {
    std::u16string name;
    uint8_t type = kTypeUnused;
    uint8_t color = 1;
    uint32_t left = kNoStream;
    uint32_t right = kNoStream;
    uint32_t child = kNoStream;
    std::array<uint8_t, 16> clsid{};
    uint32_t stateBits = 0;
    uint64_t created = 0;
    uint64_t modified = 0;
    uint32_t start = kEndOfChain;
    uint64_t size = 0;
};

// The fields of the header that a rebuild carries over.
struct Header {
    std::array<uint8_t, 16> clsid{};
    uint16_t minorVersion = 0x3E;
    uint16_t majorVersion = 3;
    uint16_t sectorShift = 9;
    uint32_t transactionSignature = 0;
};

// MS-CFB name order: shorter names first, then code units compared after upper-casing.
int compareNames(std::u16string_view a, std::u16string_view b);
bool namesEqual(std::u16string_view a, std::u16string_view b);

// One compound file, opened with a share-mode lock held for the object's life. Everything read
// from the file is checked before use: every chain walk is bounded by the file's sector count,
// so damaged or hostile files cost time and memory linear in their size. Parse failures throw
// OLEStorageException whose HRESULT detail carries the result the API reports.
//
struct CommitLayout;
class SectorWriter;

// Changes (new entries, new stream contents) stay in memory until commit(), which writes a
// complete new file beside the original and renames it over.
class Document {
public:
    // Parses an existing file, or (empty) starts a new compound file of version 3 for an
    // already created file.
    Document(LockedFile file, std::filesystem::path path, bool writable, bool empty);

    // The file-system seam for the rewrite; the real system when not set.
    void setFileSystemOps(FileSystemOps* ops) { ops_ = ops; }
    FileSystemOps* fileSystemOps() const { return ops_; }
    const std::filesystem::path& path() const { return path_; }
    // The descriptor the file is read through.
    int descriptor() const { return file_.descriptor(); }
    bool writable() const { return writable_; }
    bool dirty() const { return dirty_; }
    const Header& header() const { return header_; }
    // For a new document only: version 4 uses 4096-byte sectors.
    void setVersion(uint16_t majorVersion) {
        header_.majorVersion = majorVersion;
        header_.sectorShift = majorVersion == 4 ? 12 : 9;
    }
    uint32_t sectorSize() const { return 1u << header_.sectorShift; }

    const DirEntry& entry(uint32_t id) const { return entries_.at(id); }
    const std::vector<uint32_t>& children(uint32_t storage) const;
    // kNoStream when the storage has no child of that name.
    uint32_t findChild(uint32_t storage, std::u16string_view name) const;
    // Adds an empty stream or storage under a storage; the caller checked the name is free.
    uint32_t addEntry(uint32_t storage, std::u16string name, uint8_t type);
    void setClass(uint32_t id, const std::array<uint8_t, 16>& clsid) {
        entries_.at(id).clsid = clsid;
        dirty_ = true;
    }
    // Makes an existing stream empty, for a create over an existing name.
    void truncateStream(uint32_t id);

    uint64_t streamSize(uint32_t id) const;
    // Reads from a stream; returns how many bytes were read (fewer only at the end).
    std::size_t readStream(uint32_t id, uint64_t offset, void* buffer, std::size_t count);
    void writeStream(uint32_t id, uint64_t offset, const void* buffer, std::size_t count);
    void setStreamSize(uint32_t id, uint64_t size);
    Bytes readWholeStream(uint32_t id);

    // Writes the document beside its file and renames it over; the document then reads the new
    // file. Throws on failure and leaves the original untouched.
    void commit(FileSystemOps& ops);

private:
    struct StreamLocation {
        bool mini = false;
        std::vector<uint32_t> sectors;
    };

    // The steps of commit(): the entries the tree reaches, where everything goes in the new
    // file, its header sector, and its sectors after the header.
    std::vector<DirEntry> reachableEntries(std::vector<uint32_t>& reachable) const;
    CommitLayout layOut(std::vector<DirEntry>& out, const std::vector<uint32_t>& reachable) const;
    Bytes headerSector(const CommitLayout& layout) const;
    void writeSectors(SectorWriter& writer, const CommitLayout& layout, const std::vector<DirEntry>& out);

    void parse();
    void readHeaderSector(Bytes& header);
    void loadFat(const Bytes& header, uint32_t fatCount, uint32_t firstDifat);
    void loadDirectory(uint32_t firstSector);
    void loadMiniFat(uint32_t firstSector, uint32_t count);
    void buildTree();
    Bytes readSector(uint32_t sector) const;
    // Follows a chain of the FAT (or the mini FAT) from start. With exact, stops once needed
    // sectors are collected and fails if the chain ends before; otherwise runs to its end.
    std::vector<uint32_t> walkChain(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit, uint64_t needed,
                                    bool exact) const;
    const StreamLocation& locate(uint32_t id);
    Bytes& contentForWriting(uint32_t id);
    uint64_t sectorCount() const;

    LockedFile file_;
    std::filesystem::path path_;
    FileSystemOps* ops_ = nullptr;
    bool writable_ = false;
    bool dirty_ = false;
    Header header_;
    std::vector<uint32_t> fat_;
    std::vector<uint32_t> miniFat_;
    std::vector<DirEntry> entries_;
    std::vector<std::vector<uint32_t>> children_;
    std::vector<bool> rebuiltTree_;
    std::vector<uint32_t> miniStreamSectors_;
    bool miniStreamLocated_ = false;
    std::map<uint32_t, StreamLocation> locations_;
    // New contents of streams written since the file was read.
    std::map<uint32_t, Bytes> contents_;
};

}  // namespace kq::cfb::detail

/*
 * Loads the structure of a compound file and serves its streams from memory or from the file. The
 * FAT is loaded before the directory and the mini FAT, since both are chains in it; the
 * directory's sibling links are then flattened into a child list for each storage. Stream data is
 * read on demand through cached sector lists. The first change to a stream puts its content in
 * contents_, which from then on takes precedence over the file and the size in its entry. Damage
 * is raised as an exception carrying an HRESULT.
 */
#include "cfb/detail/Document.h"

#include <algorithm>
#include <cstring>

#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"

namespace kq::cfb::detail {

namespace {

[[noreturn]] void fail(int32_t code, const char* what) {
    throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(code, what));
}
[[noreturn]] void corrupt(const char* what) { fail(hr::STG_E_DOCFILECORRUPT, what); }

void check(int32_t result, const char* what) {
    if (hr::failed(result)) fail(result, what);
}

// Sizes come from the file and may be near the top of the range, where value + divisor - 1 wraps.
uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

// The upper-case form the format's name comparison uses, for the scripts whose case pairs sit
// at a fixed distance.
char16_t upper(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // 0xF7 is the division sign, which would otherwise turn into the multiplication sign 0xD7.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 0x20);
    // The capital of this letter lies outside Latin-1, so no fixed distance reaches it.
    if (c == 0xFF) return 0x178;
    // The excluded characters have no partner next to them in this block.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Latin Extended-A pairs alternate: even upper, odd lower (with a shifted run in the middle).
        bool shifted = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // 0x101 is odd and maps to 0x100; in the shifted run 0x13A is even and maps to 0x139.
        bool lower = shifted ? (c % 2 == 0) : (c % 2 == 1);
        return lower ? static_cast<char16_t>(c - 1) : c;
    }
    // Final sigma, 0x3C2, is left out because 0x3A2 is not an assigned letter.
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
    if (c >= 0xFF41 && c <= 0xFF5A) return static_cast<char16_t>(c - 0x20);
    return c;
}

}  // namespace

// A shorter name sorts first whatever its letters, so "z" comes before "aa"; only names of equal
// length are compared unit by unit, in upper case. Sibling trees in the format are ordered this
// way.
int compareNames(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = upper(a[i]);
        char16_t y = upper(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

bool namesEqual(std::u16string_view a, std::u16string_view b) { return compareNames(a, b) == 0; }

// A new document has no file content to parse: it starts with the root alone as entry 0. children_
// and rebuiltTree_ are indexed by entry id, so they are sized together with entries_, and dirty_
// is set because nothing of this is in the file yet.
Document::Document(LockedFile file, std::filesystem::path path, bool writable, bool empty)
    : file_(std::move(file)), path_(std::move(path)), writable_(writable) {
    if (!empty) {
        parse();
        return;
    }
    DirEntry root;
    root.name = u"Root Entry";
    root.type = kTypeRoot;
    root.color = 1;
    entries_.push_back(root);
    children_.resize(1);
    rebuiltTree_.assign(1, false);
    dirty_ = true;
}

// Counts the sectors after the header, which takes up one sector's space. A partial last sector
// counts too: 2000 bytes with 512-byte sectors leave 1488, which makes 3.
uint64_t Document::sectorCount() const {
    uint64_t size = file_.size();
    uint64_t ss = sectorSize();
    if (size <= ss) return 0;
    // The cap keeps every number below the count a regular one, so a bounds check against it also
    // rejects the format's special marks.
    return std::min<uint64_t>(ceilDiv(size - ss, ss), uint64_t{kMaxRegularSector} + 1);
}

Bytes Document::readSector(uint32_t sector) const {
    Bytes data(sectorSize());
    // Sector 0 follows the header, hence the + 1: with shift 9 it starts at 512. The number is
    // widened first so that the sum and the shift cannot wrap at 32 bits.
    check(file_.readAt((uint64_t{sector} + 1) << header_.sectorShift, data.data(), data.size()), "reading sector");
    return data;
}

// Drops all cached state first, since sector lists and contents are keyed by entry ids that belong
// to one reading of the directory. The header must be read before the rest, because it sets the
// sector shift that every sector access uses.
void Document::parse() {
    fat_.clear();
    miniFat_.clear();
    entries_.clear();
    children_.clear();
    rebuiltTree_.clear();
    miniStreamSectors_.clear();
    miniStreamLocated_ = false;
    locations_.clear();
    contents_.clear();
    dirty_ = false;

    Bytes header;
    readHeaderSector(header);
    uint32_t fatCount = getU32(&header[kHeaderFatSectors]);
    uint32_t firstDir = getU32(&header[kHeaderFirstDirectorySector]);
    uint32_t firstMiniFat = getU32(&header[kHeaderFirstMiniFatSector]);
    uint32_t miniFatCount = getU32(&header[kHeaderMiniFatSectors]);
    // The DIFAT and directory sector counts are not used: the chains decide, and some writers
    // leave the counts stale.
    uint32_t firstDifat = getU32(&header[kHeaderFirstDifatSector]);
    loadFat(header, fatCount, firstDifat);
    loadDirectory(firstDir);
    loadMiniFat(firstMiniFat, miniFatCount);
    buildTree();
}

// A file that is too short or lacks the signature gets a different code from a damaged one, so the
// two cases can be told apart. The shift is checked here, before any sector is located with it.
void Document::readHeaderSector(Bytes& header) {
    if (file_.size() < kHeaderSize) fail(hr::STG_E_FILEALREADYEXISTS, "not a compound file");
    header.resize(kHeaderSize);
    check(file_.readAt(0, header.data(), header.size()), "reading header");
    if (std::memcmp(header.data(), kSignature, sizeof kSignature) != 0) {
        fail(hr::STG_E_FILEALREADYEXISTS, "not a compound file");
    }
    std::copy(header.begin() + kHeaderClassId, header.begin() + kHeaderClassId + 16, header_.clsid.begin());
    header_.minorVersion = getU16(&header[kHeaderMinorVersion]);
    header_.majorVersion = getU16(&header[kHeaderMajorVersion]);
    header_.sectorShift = getU16(&header[kHeaderSectorShift]);
    header_.transactionSignature = getU32(&header[kHeaderTransactionSignature]);
    if (getU16(&header[kHeaderByteOrder]) != 0xFFFE) corrupt("byte order");
    if (header_.majorVersion != 3 && header_.majorVersion != 4) corrupt("version");
    // Some writers pair version 3 with 4096-byte sectors; the shift is what locates sectors.
    if (header_.sectorShift != 9 && header_.sectorShift != 12) corrupt("sector size");
    // Shift 6 means mini sectors of 64 bytes.
    if (getU16(&header[kHeaderMiniSectorShift]) != 6) corrupt("mini sector size");
    if (getU32(&header[kHeaderMiniStreamCutoff]) != kMiniStreamCutoff) corrupt("mini stream cutoff");
}

// Gathers the numbers of the FAT's own sectors, first from the header and then from the DIFAT
// chain, and joins their contents into one table. The entry at index n is the link that follows
// sector n, so the sectors must be appended in list order.
void Document::loadFat(const Bytes& header, uint32_t fatCount, uint32_t firstDifat) {
    uint64_t sectors = sectorCount();
    // Also bounds the reservations below by the size of the file.
    if (fatCount == 0 || fatCount > sectors) corrupt("FAT size");
    std::vector<uint32_t> fatSectors;
    fatSectors.reserve(fatCount);
    for (std::size_t i = 0; i < kHeaderDifatEntries && fatSectors.size() < fatCount; ++i) {
        fatSectors.push_back(getU32(&header[kHeaderDifat + 4 * i]));
    }
    // The rest of the FAT's sector list lives in the DIFAT chain; each of its sectors ends
    // with the link to the next.
    std::vector<bool> seen(sectors, false);
    uint32_t next = firstDifat;
    // A 512-byte sector holds 127 numbers, and its last four bytes are the link.
    uint32_t perSector = sectorSize() / 4 - 1;
    while (fatSectors.size() < fatCount) {
        // Also catches a chain that ends before fatCount numbers have been found.
        if (next >= sectors) corrupt("DIFAT chain");
        if (seen[next]) corrupt("DIFAT loop");
        seen[next] = true;
        Bytes data = readSector(next);
        for (uint32_t i = 0; i < perSector && fatSectors.size() < fatCount; ++i)
            fatSectors.push_back(getU32(&data[4 * i]));
        next = getU32(&data[4 * perSector]);
    }
    fat_.reserve(uint64_t{fatCount} * (sectorSize() / 4));
    for (uint32_t sector : fatSectors) {
        if (sector >= sectors) corrupt("FAT sector");
        Bytes data = readSector(sector);
        for (std::size_t i = 0; i < data.size(); i += 4) fat_.push_back(getU32(&data[i]));
    }
}

// Follows links from start and returns the sectors in order. With exact it stops after needed
// sectors without looking at what follows: from 5, 9, 12 with needed 2 it returns 5 and 9, and an
// earlier end is an error. Without exact it ignores needed and runs to the end mark. Each round
// marks a new sector, so the walk ends even on damaged links.
std::vector<uint32_t> Document::walkChain(const std::vector<uint32_t>& table, uint32_t start, uint64_t limit,
                                          uint64_t needed, bool exact) const {
    // The smaller bound keeps table[current] in range when the table covers less than the file.
    limit = std::min<uint64_t>(limit, table.size());
    std::vector<uint32_t> chain;
    std::vector<bool> seen(limit, false);
    uint32_t current = start;
    while (!exact || chain.size() < needed) {
        if (current == kEndOfChain) {
            if (exact) corrupt("chain shorter than its stream");
            break;
        }
        if (current >= limit) corrupt("chain leaves the file");
        if (seen[current]) corrupt("chain loops");
        seen[current] = true;
        chain.push_back(current);
        current = table[current];
    }
    return chain;
}

// Reads every slot, unused ones included, because left, right and child refer to entries by their
// position in this sequence.
void Document::loadDirectory(uint32_t firstSector) {
    std::vector<uint32_t> chain = walkChain(fat_, firstSector, sectorCount(), 0, false);
    if (chain.empty()) corrupt("directory");
    uint32_t perSector = sectorSize() / kDirEntrySize;
    entries_.reserve(chain.size() * perSector);
    for (uint32_t sector : chain) {
        Bytes data = readSector(sector);
        for (uint32_t i = 0; i < perSector; ++i) {
            const uint8_t* p = &data[i * kDirEntrySize];
            DirEntry entry;
            uint16_t nameBytes = getU16(p + kEntryNameLength);
            entry.type = p[kEntryType];
            if (entry.type != kTypeUnused) {
                // A name longer than its field marks the entry damaged; the tree check rejects
                // it if anything links to it.
                if (nameBytes > kEntryNameLength - kEntryName || nameBytes % 2 != 0) entry.type = 0xFF;
                // The stored length is in bytes and counts the terminator: 22 gives 10 characters,
                // as in "Root Entry". Lengths 0 and 2 both give an empty name.
                std::size_t chars = nameBytes >= 2 ? nameBytes / 2 - 1 : 0;
                for (std::size_t c = 0; c < chars && entry.type != 0xFF; ++c) {
                    entry.name.push_back(static_cast<char16_t>(getU16(p + kEntryName + 2 * c)));
                }
            }
            entry.color = p[kEntryColor];
            entry.left = getU32(p + kEntryLeft);
            entry.right = getU32(p + kEntryRight);
            entry.child = getU32(p + kEntryChild);
            std::copy(p + kEntryClassId, p + kEntryClassId + entry.clsid.size(), entry.clsid.begin());
            entry.stateBits = getU32(p + kEntryStateBits);
            entry.created = getU64(p + kEntryCreated);
            entry.modified = getU64(p + kEntryModified);
            entry.start = getU32(p + kEntryStart);
            entry.size = getU64(p + kEntrySize);
            // Old writers left the high half of a version 3 size uninitialised.
            if (header_.majorVersion == 3) entry.size &= 0xFFFFFFFFu;
            entries_.push_back(std::move(entry));
        }
    }
    // Entry 0 is the root by position; buildTree and the mini stream lookup rely on this.
    if (entries_[0].type != kTypeRoot) corrupt("root entry");
}

// A file without a mini FAT leaves the table empty, and a small stream that then needs it fails in
// walkChain.
void Document::loadMiniFat(uint32_t firstSector, uint32_t count) {
    if (count == 0 || firstSector == kEndOfChain) return;
    uint64_t sectors = sectorCount();
    if (count > sectors) corrupt("mini FAT size");
    // Some writers state a count that the chain does not reach; the chain decides, and a stream
    // that needs a missing part fails when it is read.
    std::vector<uint32_t> chain = walkChain(fat_, firstSector, sectors, 0, false);
    // Sectors beyond the stated count are ignored.
    if (chain.size() > count) chain.resize(count);
    miniFat_.reserve(uint64_t{count} * (sectorSize() / 4));
    for (uint32_t sector : chain) {
        Bytes data = readSector(sector);
        for (std::size_t i = 0; i < data.size(); i += 4) miniFat_.push_back(getU32(&data[i]));
    }
}

// Turns the binary tree of siblings under each storage into a plain list, using explicit stacks so
// that a deep or lopsided tree cannot exhaust the call stack. The lists follow visiting order, not
// name order. Entries that no link reaches stay in entries_ but appear in no list.
void Document::buildTree() {
    std::size_t count = entries_.size();
    children_.assign(count, {});
    rebuiltTree_.assign(count, false);
    std::vector<bool> visited(count, false);
    // Marking the root now makes a link back to entry 0 count as a cycle.
    visited[0] = true;
    std::vector<uint32_t> storages{0};
    std::vector<uint32_t> pending;
    // Each entry may be reached once only: a second visit is a cycle or a shared subtree.
    while (!storages.empty()) {
        uint32_t storage = storages.back();
        storages.pop_back();
        if (entries_[storage].child != kNoStream) pending.push_back(entries_[storage].child);
        // The siblings are drained before the next storage is taken, so everything popped here
        // belongs to the same storage.
        while (!pending.empty()) {
            uint32_t id = pending.back();
            pending.pop_back();
            if (id >= count) corrupt("directory link");
            if (visited[id]) corrupt("directory cycle");
            visited[id] = true;
            const DirEntry& entry = entries_[id];
            if (entry.type != kTypeStorage && entry.type != kTypeStream) corrupt("directory entry");
            children_[storage].push_back(id);
            if (entry.left != kNoStream) pending.push_back(entry.left);
            if (entry.right != kNoStream) pending.push_back(entry.right);
            // Only storages are descended into; a child link on a stream is ignored.
            if (entry.type == kTypeStorage) storages.push_back(id);
        }
    }
}

const std::vector<uint32_t>& Document::children(uint32_t storage) const { return children_.at(storage); }

// Scans the list instead of descending the tree, so a file whose siblings are out of order still
// works. Returns kNoStream when nothing matches.
uint32_t Document::findChild(uint32_t storage, std::u16string_view name) const {
    for (uint32_t id : children_.at(storage)) {
        if (namesEqual(entries_[id].name, name)) return id;
    }
    return kNoStream;
}

// Returns the new id. It does not look for an entry with the same name, so callers use findChild
// first. Growing entries_ may move it, so references to entries must not be kept across this call.
uint32_t Document::addEntry(uint32_t storage, std::u16string name, uint8_t type) {
    DirEntry entry;
    entry.name = std::move(name);
    entry.type = type;
    entry.color = 1;
    // Free slots are taken first, as other writers do, so the directory does not grow needlessly.
    auto free =
        std::find_if(entries_.begin() + 1, entries_.end(), [](const DirEntry& e) { return e.type == kTypeUnused; });
    auto id = static_cast<uint32_t>(free - entries_.begin());
    if (free == entries_.end()) {
        entries_.push_back(std::move(entry));
        children_.emplace_back();
        rebuiltTree_.push_back(false);
    } else {
        *free = std::move(entry);
        // A reused slot must not keep the children or sector list of its former entry.
        children_[id].clear();
        rebuiltTree_[id] = false;
        locations_.erase(id);
    }
    children_[storage].push_back(id);
    // The child list now holds an entry that the storage's stored sibling links do not reach, and
    // the flag records this.
    rebuiltTree_[storage] = true;
    // An empty buffer makes reads of the new stream come from memory, not from the file.
    if (type == kTypeStream) contents_[id] = {};
    dirty_ = true;
    return id;
}

void Document::truncateStream(uint32_t id) {
    // Creates the buffer if there is none, so the old content is hidden without being read.
    contents_[id].clear();
    dirty_ = true;
}

// The size in the entry is not updated by writes, so a buffer in contents_ decides when there is
// one.
uint64_t Document::streamSize(uint32_t id) const {
    auto found = contents_.find(id);
    if (found != contents_.end()) return found->second.size();
    return entries_.at(id).size;
}

// Finds the sectors that hold a stream's content in the file and remembers them. Small streams
// live in 64-byte pieces of the mini stream, which is itself the root entry's data in ordinary
// sectors; larger ones have their own FAT chain. Sizes are checked against the space available
// before a chain is followed.
const Document::StreamLocation& Document::locate(uint32_t id) {
    auto found = locations_.find(id);
    if (found != locations_.end()) return found->second;
    const DirEntry& entry = entries_.at(id);
    StreamLocation location;
    uint64_t sectors = sectorCount();
    if (entry.size == 0) {
        // nothing to read
    } else if (entry.size < kMiniStreamCutoff) {
        location.mini = true;
        // Done once for all small streams. The flag is set last, so after a failed walk the next
        // call tries again.
        if (!miniStreamLocated_) {
            const DirEntry& root = entries_[0];
            uint64_t needed = ceilDiv(root.size, sectorSize());
            if (needed > sectors) corrupt("mini stream larger than the file");
            miniStreamSectors_ = walkChain(fat_, root.start, sectors, needed, true);
            miniStreamLocated_ = true;
        }
        uint64_t miniSectors = ceilDiv(entries_[0].size, kMiniSectorSize);
        // A stream of 100 bytes needs 2 mini sectors.
        uint64_t needed = ceilDiv(entry.size, kMiniSectorSize);
        if (needed > miniSectors) corrupt("stream larger than the mini stream");
        location.sectors = walkChain(miniFat_, entry.start, miniSectors, needed, true);
    } else {
        uint64_t needed = ceilDiv(entry.size, sectorSize());
        if (needed > sectors) corrupt("stream larger than the file");
        location.sectors = walkChain(fat_, entry.start, sectors, needed, true);
    }
    return locations_.emplace(id, std::move(location)).first->second;
}

// Copies up to count bytes and returns how many; at or past the end that is 0. Modified streams
// are served from memory, others piece by piece from the file.
std::size_t Document::readStream(uint32_t id, uint64_t offset, void* buffer, std::size_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    auto found = contents_.find(id);
    if (found != contents_.end()) {
        const Bytes& data = found->second;
        if (offset >= data.size()) return 0;
        // Comparing with the remainder avoids adding offset and count, which could wrap.
        std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(count, data.size() - offset));
        std::memcpy(out, data.data() + offset, n);
        return n;
    }
    uint64_t size = entries_.at(id).size;
    if (offset >= size || count == 0) return 0;
    const StreamLocation& location = locate(id);
    std::size_t total = static_cast<std::size_t>(std::min<uint64_t>(count, size - offset));
    std::size_t done = 0;
    uint32_t ss = sectorSize();
    while (done < total) {
        uint64_t position = offset + done;
        uint64_t fileOffset = 0;
        std::size_t chunk = 0;
        if (location.mini) {
            // Maps twice: position 70 with second mini sector 10 gives 10 * 64 + 6 = 646 in the
            // mini stream, which with 512-byte sectors is byte 134 of its second sector.
            uint64_t inMini =
                uint64_t{location.sectors[position / kMiniSectorSize]} * kMiniSectorSize + position % kMiniSectorSize;
            uint32_t sector = miniStreamSectors_[inMini / ss];
            fileOffset = ((uint64_t{sector} + 1) << header_.sectorShift) + inMini % ss;
            // Stops at the end of the mini sector, since the next one may lie elsewhere. Sector
            // sizes are multiples of 64, so a piece never crosses a sector either.
            chunk = kMiniSectorSize - position % kMiniSectorSize;
        } else {
            uint32_t sector = location.sectors[position / ss];
            fileOffset = ((uint64_t{sector} + 1) << header_.sectorShift) + position % ss;
            chunk = ss - position % ss;
        }
        chunk = std::min(chunk, total - done);
        check(file_.readAt(fileOffset, out + done, chunk), "reading stream");
        done += chunk;
    }
    return total;
}

// Returns a copy, so changing the result does not change the stream.
Bytes Document::readWholeStream(uint32_t id) {
    auto found = contents_.find(id);
    if (found != contents_.end()) return found->second;
    if (entries_.at(id).size > 0) locate(id);  // proves the size before it is allocated
    Bytes data(static_cast<std::size_t>(entries_[id].size));
    std::size_t n = readStream(id, 0, data.data(), data.size());
    data.resize(n);
    return data;
}

// Brings the whole stream into memory on the first change and returns the buffer to edit; later
// calls return the same buffer.
Bytes& Document::contentForWriting(uint32_t id) {
    auto found = contents_.find(id);
    if (found != contents_.end()) return found->second;
    // Must be read before contents_[id] exists, or the read would find the empty buffer instead of
    // the file. If it throws, the document is unchanged.
    Bytes data = readWholeStream(id);
    dirty_ = true;
    return contents_[id] = std::move(data);
}

void Document::writeStream(uint32_t id, uint64_t offset, const void* buffer, std::size_t count) {
    Bytes& data = contentForWriting(id);
    // A gap past the old end is filled with zeros: 4 bytes written at offset 20 of a 10-byte
    // stream make 24 bytes, with 10 to 19 zero.
    if (offset + count > data.size()) data.resize(static_cast<std::size_t>(offset + count));
    // With a count of 0 the buffer may be null, which memcpy does not allow.
    if (count > 0) std::memcpy(data.data() + offset, buffer, count);
    dirty_ = true;
}

// Keeps the content up to the new size; growth adds zeros.
void Document::setStreamSize(uint32_t id, uint64_t size) {
    Bytes& data = contentForWriting(id);
    data.resize(static_cast<std::size_t>(size));
    dirty_ = true;
}

}  // namespace kq::cfb::detail

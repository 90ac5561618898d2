// The commit side of Document: lays out a complete new compound file and writes it beside
// the original.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cfb/detail/Document.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/ReplacementFile.h"
#include "common/SystemFiles.h"

namespace kq::cfb::detail {

namespace {

// Sizes come from the file and may be near the top of the range, where value + divisor - 1 wraps.
uint64_t ceilDiv(uint64_t value, uint64_t divisor) { return value / divisor + (value % divisor != 0 ? 1 : 0); }

// Raised when a stream yields no bytes although its recorded size says more should follow.
[[noreturn]] void corruptStream() {
    throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(hr::STG_E_DOCFILECORRUPT, "reading stream"));
}

// Fills one directory slot of kDirEntrySize bytes. Clearing it first leaves zeros after a short
// name and in the fields an unused slot doesn't set. An unused slot still needs its three links
// set to kNoStream, because zero would point at entry 0, the root.
void encodeEntry(const DirEntry& entry, uint8_t* p) {
    std::memset(p, 0, kDirEntrySize);
    if (entry.type == kTypeUnused) {
        putU32(p + kEntryLeft, kNoStream);
        putU32(p + kEntryRight, kNoStream);
        putU32(p + kEntryChild, kNoStream);
        return;
    }
    // 31 units and the terminator fill the 64 bytes before kEntryNameLength, so a longer name is
    // cut here. The stored length counts bytes with the terminator: a name of 10 units gives 22.
    std::size_t chars = std::min<std::size_t>(entry.name.size(), 31);
    for (std::size_t i = 0; i < chars; ++i) putU16(p + kEntryName + 2 * i, entry.name[i]);
    putU16(p + kEntryNameLength, static_cast<uint16_t>((chars + 1) * 2));
    p[kEntryType] = entry.type;
    p[kEntryColor] = entry.color;
    putU32(p + kEntryLeft, entry.left);
    putU32(p + kEntryRight, entry.right);
    putU32(p + kEntryChild, entry.child);
    std::copy(entry.clsid.begin(), entry.clsid.end(), p + kEntryClassId);
    putU32(p + kEntryStateBits, entry.stateBits);
    putU64(p + kEntryCreated, entry.created);
    putU64(p + kEntryModified, entry.modified);
    putU32(p + kEntryStart, entry.start);
    putU64(p + kEntrySize, entry.size);
}

// A balanced tree of all-black nodes satisfies the format's red-black rules.
uint32_t linkBalanced(std::vector<DirEntry>& entries, const std::vector<uint32_t>& sorted, std::size_t begin,
                      std::size_t end) {
    // An empty range ends the recursion. It also gives a storage without children the child link
    // kNoStream.
    if (begin >= end) return kNoStream;
    // The middle id becomes the subtree's root, with smaller names to its left and larger ones to
    // its right. Four ids take index 2 as root, leaving two on the left and one on the right.
    // Halving the range keeps the recursion shallow even for a storage with very many children.
    std::size_t middle = begin + (end - begin) / 2;
    uint32_t id = sorted[middle];
    entries[id].color = 1;
    entries[id].left = linkBalanced(entries, sorted, begin, middle);
    entries[id].right = linkBalanced(entries, sorted, middle + 1, end);
    return id;
}

}  // namespace

// Collects output into large writes.
class SectorWriter {
public:
    explicit SectorWriter(ReplacementFile& file) : file_(file) { buffer_.reserve(kChunk); }
    void put(const void* data, std::size_t count) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + count);
        // Counts bytes accepted, not bytes flushed, so that padTo() sees the position in the new
        // file whatever is still buffered.
        written_ += count;
        // The test comes after the whole block is appended, so a block larger than kChunk leaves
        // in a single write instead of being split.
        if (buffer_.size() >= kChunk) flush();
    }
    void zeros(std::size_t count) {
        static const uint8_t kZeros[512] = {};
        while (count > 0) {
            std::size_t n = std::min(count, sizeof kZeros);
            put(kZeros, n);
            count -= n;
        }
    }
    // Pads with zeros up to the next multiple, measured from the start of the file. The header is
    // put first and fills a whole sector, so sector and mini sector boundaries both line up with
    // this count. At 5000 bytes and a multiple of 512, 392 bytes are in the last sector and 120
    // zeros follow.
    void padTo(uint64_t multiple) {
        if (written_ % multiple != 0) zeros(static_cast<std::size_t>(multiple - written_ % multiple));
    }
    void putU32s(const std::vector<uint32_t>& values) {
        Bytes data(values.size() * 4);
        for (std::size_t i = 0; i < values.size(); ++i) putU32(&data[4 * i], values[i]);
        put(data.data(), data.size());
    }
    // Must be called after the last put(): there is no destructor to do it, and a remainder
    // smaller than kChunk would otherwise never reach the file.
    void flush() {
        if (!buffer_.empty()) file_.write(buffer_.data(), buffer_.size());
        buffer_.clear();
    }

private:
    static constexpr std::size_t kChunk = 1 << 16;
    ReplacementFile& file_;
    Bytes buffer_;
    uint64_t written_ = 0;
};

// Where each part of the new file goes, in sectors: big streams, the mini stream, directory,
// mini FAT, FAT, DIFAT.
struct CommitLayout {
    // Entry ids in the order their data is placed. The start sectors were handed out in this
    // order, so the data has to be written in it too.
    std::vector<uint32_t> bigStreams;
    std::vector<uint32_t> miniStreams;
    // Sector numbers here start after the header sector: sector n begins at byte (n + 1) * sector
    // size.
    uint64_t miniStreamStart = 0;
    uint64_t miniStreamSize = 0;
    uint64_t dirStart = 0;
    uint64_t dirSectors = 0;
    uint64_t miniFatStart = 0;
    uint64_t miniFatSectors = 0;
    uint64_t fatStart = 0;
    uint64_t fatSectors = 0;
    uint64_t difatStart = 0;
    uint64_t difatSectors = 0;
};

namespace {

// Builds the FAT from the finished layout. layOut() made fatSectors large enough to cover every
// sector placed, so the indexes below stay in range, and entries past the last used sector remain
// kFreeSector.
std::vector<uint32_t> fatOf(const CommitLayout& layout, const std::vector<DirEntry>& out, uint32_t ss) {
    std::vector<uint32_t> fat(layout.fatSectors * (ss / 4), kFreeSector);
    // Links consecutive sectors: start 5 and count 3 give 5 -> 6, 6 -> 7 and 7 -> kEndOfChain. A
    // count of 0 touches nothing, which matters when there is no mini stream and its start is
    // really the next part's.
    auto chain = [&fat](uint64_t start, uint64_t count) {
        for (uint64_t i = 0; i < count; ++i)
            fat[start + i] = i + 1 < count ? static_cast<uint32_t>(start + i + 1) : kEndOfChain;
    };
    for (uint32_t id : layout.bigStreams) chain(out[id].start, ceilDiv(out[id].size, ss));
    chain(layout.miniStreamStart, ceilDiv(layout.miniStreamSize, ss));
    chain(layout.dirStart, layout.dirSectors);
    chain(layout.miniFatStart, layout.miniFatSectors);
    // The FAT's and DIFAT's own sectors get markers instead of chain links; they are found through
    // the header's list and the DIFAT.
    for (uint64_t i = 0; i < layout.fatSectors; ++i) fat[layout.fatStart + i] = kFatSector;
    for (uint64_t i = 0; i < layout.difatSectors; ++i) fat[layout.difatStart + i] = kDifatSector;
    return fat;
}

// The same linking as in fatOf(), but counted in 64-byte units within the mini stream: a stream of
// 100 bytes takes two entries.
std::vector<uint32_t> miniFatOf(const CommitLayout& layout, const std::vector<DirEntry>& out, uint32_t ss) {
    std::vector<uint32_t> miniFat(layout.miniFatSectors * (ss / 4), kFreeSector);
    for (uint32_t id : layout.miniStreams) {
        uint64_t start = out[id].start;
        uint64_t count = ceilDiv(out[id].size, kMiniSectorSize);
        for (uint64_t i = 0; i < count; ++i) {
            miniFat[start + i] = i + 1 < count ? static_cast<uint32_t>(start + i + 1) : kEndOfChain;
        }
    }
    return miniFat;
}

// The FAT sectors past the header's own list; each DIFAT sector ends with the link to the next.
std::vector<uint32_t> difatOf(const CommitLayout& layout, uint32_t ss) {
    const uint32_t perFatSector = ss / 4;
    std::vector<uint32_t> difat;
    for (uint64_t d = 0; d < layout.difatSectors; ++d) {
        // One slot of each sector is kept for the link. With 512-byte sectors that leaves 127
        // addresses, so the second DIFAT sector starts at FAT sector 109 + 127 = 236.
        for (uint32_t i = 0; i < perFatSector - 1; ++i) {
            uint64_t index = kHeaderDifatEntries + d * (perFatSector - 1) + i;
            difat.push_back(index < layout.fatSectors ? static_cast<uint32_t>(layout.fatStart + index) : kFreeSector);
        }
        difat.push_back(d + 1 < layout.difatSectors ? static_cast<uint32_t>(layout.difatStart + d + 1) : kEndOfChain);
    }
    return difat;
}

}  // namespace

// Entries that the tree reaches keep their ids; anything else becomes a free slot.
std::vector<DirEntry> Document::reachableEntries(std::vector<uint32_t>& reachable) const {
    // Ids are indexes into this vector, so it keeps the full size; slots that are not reached stay
    // default entries of type kTypeUnused.
    std::vector<DirEntry> out(entries_.size());
    // The list doubles as the work queue of a walk from the root, and is indexed because push_back
    // may move its storage. Nothing tracks visited ids, so the walk relies on children_ being a
    // tree: a cycle would never end.
    reachable = {0};
    for (std::size_t i = 0; i < reachable.size(); ++i) {
        for (uint32_t child : children_[reachable[i]]) reachable.push_back(child);
    }
    std::sort(reachable.begin(), reachable.end());
    for (uint32_t id : reachable) out[id] = entries_[id];
    for (uint32_t id : reachable) {
        // Only storages marked in rebuiltTree_ get new links. The others keep the sibling and
        // child links they already have.
        if (!rebuiltTree_[id]) continue;
        std::vector<uint32_t> sorted = children_[id];
        std::sort(sorted.begin(), sorted.end(),
                  [&](uint32_t a, uint32_t b) { return compareNames(entries_[a].name, entries_[b].name) < 0; });
        // The links change only in the copy, so entries_ stays as it was if a later step of the
        // commit throws.
        out[id].child = linkBalanced(out, sorted, 0, sorted.size());
    }
    return out;
}

// Gives each stream its start and size in `out`, and places the file's other parts after them.
CommitLayout Document::layOut(std::vector<DirEntry>& out, const std::vector<uint32_t>& reachable) const {
    const uint32_t ss = sectorSize();
    const uint32_t perFatSector = ss / 4;
    CommitLayout layout;
    // next counts sectors of the file and miniNext counts 64-byte units of the mini stream; a
    // stream's start is in one or the other depending on its size.
    uint64_t next = 0;
    uint64_t miniNext = 0;
    for (uint32_t id : reachable) {
        DirEntry& entry = out[id];
        if (entry.type == kTypeStorage) {
            entry.start = 0;
            entry.size = 0;
            continue;
        }
        // This leaves out the root, whose start and size describe the mini stream and are known
        // only after the loop.
        if (entry.type != kTypeStream) continue;
        uint64_t size = streamSize(id);
        entry.size = size;
        if (size == 0) {
            entry.start = kEndOfChain;
        } else if (size < kMiniStreamCutoff) {
            // Streams of 100 and then 4095 bytes start at units 0 and 2 and leave miniNext at 66.
            // From 4096 bytes on, a stream gets sectors of its own.
            entry.start = static_cast<uint32_t>(miniNext);
            miniNext += ceilDiv(size, kMiniSectorSize);
            layout.miniStreams.push_back(id);
        } else {
            entry.start = static_cast<uint32_t>(next);
            next += ceilDiv(size, ss);
            layout.bigStreams.push_back(id);
        }
    }
    // Counts whole units, since each small stream is padded to 64 bytes when written.
    layout.miniStreamSize = miniNext * kMiniSectorSize;
    layout.miniStreamStart = next;
    next += ceilDiv(layout.miniStreamSize, ss);
    out[0].start = layout.miniStreamSize > 0 ? static_cast<uint32_t>(layout.miniStreamStart) : kEndOfChain;
    out[0].size = layout.miniStreamSize;

    layout.dirStart = next;
    layout.dirSectors = ceilDiv(out.size() * kDirEntrySize, ss);
    next += layout.dirSectors;
    layout.miniFatStart = next;
    layout.miniFatSectors = ceilDiv(miniNext * 4, ss);
    next += layout.miniFatSectors;

    // The FAT covers itself and the DIFAT too, which grows with it.
    uint64_t fatSectors = ceilDiv(next, perFatSector);
    uint64_t difatSectors = 0;
    // Repeats until the FAT covers itself and the DIFAT. With 512-byte sectors a FAT sector has
    // 128 entries: next = 13952 first gives 109 FAT sectors and no DIFAT, but 14061 sectors need
    // 110. That brings in one DIFAT sector, and 14063 sectors still fit 110. fatSectors only
    // grows, and each added sector covers far more than it occupies, so the loop ends.
    for (;;) {
        difatSectors =
            fatSectors > kHeaderDifatEntries ? ceilDiv(fatSectors - kHeaderDifatEntries, perFatSector - 1) : 0;
        uint64_t needed = ceilDiv(next + fatSectors + difatSectors, perFatSector);
        if (needed <= fatSectors) break;
        fatSectors = needed;
    }
    layout.fatSectors = fatSectors;
    layout.difatSectors = difatSectors;
    layout.fatStart = next;
    layout.difatStart = layout.fatStart + fatSectors;
    // Values from kMaxRegularSector up aren't usable as sector numbers. Starts narrowed to 32 bits
    // above are harmless in a layout this large, because it is discarded here.
    if (layout.difatStart + difatSectors > kMaxRegularSector) {
        throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(hr::STG_E_MEDIUMFULL, "laying out"));
    }
    return layout;
}

Bytes Document::headerSector(const CommitLayout& layout) const {
    // A whole sector, not just kHeaderSize: with 4096-byte sectors the rest stays zero, and sector
    // 0 begins right after it.
    Bytes header(sectorSize(), 0);
    std::memcpy(header.data(), kSignature, sizeof kSignature);
    std::copy(header_.clsid.begin(), header_.clsid.end(), header.begin() + kHeaderClassId);
    putU16(&header[kHeaderMinorVersion], header_.minorVersion);
    putU16(&header[kHeaderMajorVersion], header_.majorVersion);
    putU16(&header[kHeaderByteOrder], 0xFFFE);
    putU16(&header[kHeaderSectorShift], header_.sectorShift);
    // The shift for kMiniSectorSize: 1 << 6 = 64.
    putU16(&header[kHeaderMiniSectorShift], 6);
    // The directory's sector count is stored for version 4 only; version 3 requires zero.
    putU32(&header[kHeaderDirectorySectors], header_.majorVersion == 4 ? static_cast<uint32_t>(layout.dirSectors) : 0);
    putU32(&header[kHeaderFatSectors], static_cast<uint32_t>(layout.fatSectors));
    putU32(&header[kHeaderFirstDirectorySector], static_cast<uint32_t>(layout.dirStart));
    putU32(&header[kHeaderTransactionSignature], header_.transactionSignature);
    putU32(&header[kHeaderMiniStreamCutoff], kMiniStreamCutoff);
    putU32(&header[kHeaderFirstMiniFatSector],
           layout.miniFatSectors > 0 ? static_cast<uint32_t>(layout.miniFatStart) : kEndOfChain);
    putU32(&header[kHeaderMiniFatSectors], static_cast<uint32_t>(layout.miniFatSectors));
    putU32(&header[kHeaderFirstDifatSector],
           layout.difatSectors > 0 ? static_cast<uint32_t>(layout.difatStart) : kEndOfChain);
    putU32(&header[kHeaderDifatSectors], static_cast<uint32_t>(layout.difatSectors));
    // Lists the first 109 FAT sectors; difatOf() continues from index 109.
    for (std::size_t i = 0; i < kHeaderDifatEntries; ++i) {
        putU32(&header[kHeaderDifat + 4 * i],
               i < layout.fatSectors ? static_cast<uint32_t>(layout.fatStart + i) : kFreeSector);
    }
    return header;
}

// Writes the parts in exactly the order layOut() numbered them. Nothing compares the position
// reached with the planned sector, so a changed order or a missing pad would shift all that
// follows away from its recorded start.
void Document::writeSectors(SectorWriter& writer, const CommitLayout& layout, const std::vector<DirEntry>& out) {
    const uint32_t ss = sectorSize();
    // Large streams go over in pieces, so a rewrite needs little memory beyond the changes.
    Bytes piece(1 << 20);
    for (uint32_t id : layout.bigStreams) {
        uint64_t size = streamSize(id);
        for (uint64_t offset = 0; offset < size;) {
            std::size_t n = readStream(id, offset, piece.data(), piece.size());
            // Without this, a stream that ends before its size would keep the loop from advancing.
            if (n == 0) corruptStream();
            writer.put(piece.data(), n);
            offset += n;
        }
        writer.padTo(ss);
    }
    for (uint32_t id : layout.miniStreams) {
        // These streams are below kMiniStreamCutoff, so reading each one whole costs little
        // memory.
        Bytes data = readWholeStream(id);
        writer.put(data.data(), data.size());
        writer.padTo(kMiniSectorSize);
    }
    writer.padTo(ss);
    Bytes dir(layout.dirSectors * ss, 0);
    // Runs over all slots of the last sector too: five entries in 512-byte sectors make eight
    // slots, and the last three are encoded as unused, not left as plain zeros.
    for (std::size_t i = 0; i < layout.dirSectors * ss / kDirEntrySize; ++i) {
        encodeEntry(i < out.size() ? out[i] : DirEntry{}, &dir[i * kDirEntrySize]);
    }
    writer.put(dir.data(), dir.size());
    writer.putU32s(miniFatOf(layout, out, ss));
    writer.putU32s(fatOf(layout, out, ss));
    writer.putU32s(difatOf(layout, ss));
    writer.flush();
}

void Document::commit(FileSystemOps& ops) {
    if (!dirty_) return;
    std::vector<uint32_t> reachable;
    std::vector<DirEntry> out = reachableEntries(reachable);
    const CommitLayout layout = layOut(out, reachable);
    // Layout and header are ready before the replacement is created, so a document too large to
    // lay out fails without a new file.
    const Bytes header = headerSector(layout);

    // Bound to the file that was read: the name must still be it when the new one takes it.
    ReplacementFile replacement(path_, ops, file_.descriptor());
    SectorWriter writer(replacement);
    writer.put(header.data(), header.size());
    writeSectors(writer, layout, out);

    // Hold the new file, locked as the old one was, before it takes the original's name, so
    // that no other opener slips in between. The same open file as the replacement's, whose own
    // lock would otherwise conflict. Where the replacement needs the new file to itself
    // (Windows), it is opened again at the original's name once it is there.
    LockedFile fresh;
    if (ReplacementFile::newFileMayStayOpen()) {
        int fd = duplicateDescriptor(replacement.descriptor());
        if (fd < 0) {
            // Saved at once, because the allocation for the error detail may change errno.
            int error = errno;
            throw IOException(std::make_unique<HRESULTErrorDetail>(hr::fromErrno(error), "reopening", error));
        }
        // adopt() closes the descriptor itself when locking fails, so nothing leaks. Throwing here
        // also comes before the rename, while the name still belongs to the old file.
        int32_t locked = fresh.adopt(fd, LockedFile::Lock::Exclusive);
        if (hr::failed(locked)) throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(locked, "locking"));
    }
    replacement.commit();
    if (!fresh.isOpen()) {
        int32_t reopened = fresh.open(replacement.target(), LockedFile::Access::Read, LockedFile::Lock::Exclusive);
        if (hr::failed(reopened)) {
            throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(reopened, "reopening"));
        }
    }
    // Only now may the old file go: writeSectors() read unchanged streams through it, and the
    // replacement was bound to its descriptor. The assignment closes it and drops its lock.
    file_ = std::move(fresh);
    // Start sectors and tables differ in the new file, so everything read from the old one has to
    // be loaded again.
    parse();
}

}  // namespace kq::cfb::detail

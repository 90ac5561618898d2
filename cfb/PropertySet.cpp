/*
 * Reads and edits the property sets kept in streams of a compound document. Opening or creating a
 * set parses its whole stream but decodes just the one section asked for, and gives both to a
 * PropertyStorage, whose reads and writes then work on that decoded section in memory. Its commit
 * encodes the section back into its slot and replaces the whole stream in the shared Document,
 * which needs a commit of its own to reach the file. Each open set holds its own copy of the
 * stream, so of two sets that share a stream, commit the first before opening the second.
 */
#include "cfb/PropertySet.h"

#include <algorithm>
#include <set>

#include "cfb/detail/Document.h"
#include "cfb/detail/Guarded.h"
#include "cfb/detail/PropertySetCodec.h"
#include "common/HResult.h"
#include "common/TextConversion.h"

namespace kq::cfb {

using detail::Document;
using detail::guarded;

namespace {

// The octal escape ends after three digits, so the name starts with the single character 5
// followed by "S".
constexpr char kSummaryStream[] = "\005SummaryInformation";
constexpr char kDocSummaryStream[] = "\005DocumentSummaryInformation";

// The two low bits hold the access mode; the mask drops sharing and creation flags. STGM_READWRITE
// | STGM_SHARE_EXCLUSIVE is 0x12, which leaves 2, a write mode.
bool wantsWrite(uint32_t mode) { return (mode & 3) != STGM_READ; }

// Both names are converted on each call, so a search by name costs a conversion for every
// dictionary entry it passes.
bool sameName(std::string_view a, std::string_view b) {
    return detail::namesEqual(text::utf8ToUtf16(a), text::utf8ToUtf16(b));
}

// Where a format id's set is kept: the stream, and whether it is that stream's first section.
bool placeOf(const Guid& fmtid, std::string& stream, bool& first) {
    // The outputs are set only for the three known ids; after false they hold whatever the caller
    // put there. The user-defined set shares its stream with the document summary, and only the
    // flag tells the two apart.
    if (fmtid == FMTID_SummaryInformation()) {
        stream = kSummaryStream;
        first = true;
    } else if (fmtid == FMTID_DocSummaryInformation()) {
        stream = kDocSummaryStream;
        first = true;
    } else if (fmtid == FMTID_UserDefinedProperties()) {
        stream = kDocSummaryStream;
        first = false;
    } else {
        return false;
    }
    return true;
}

// Returns an index valid for both fmtids and sections, which run in parallel, or SIZE_MAX when the
// set is absent. A first set counts only at index 0, and the search for a later one starts at 1,
// so a set in the wrong position is not found.
std::size_t findSection(const detail::PropertySetStream& stream, const Guid& fmtid, bool first) {
    if (first) return !stream.fmtids.empty() && stream.fmtids[0] == fmtid ? 0 : SIZE_MAX;
    for (std::size_t i = 1; i < stream.fmtids.size(); ++i) {
        if (stream.fmtids[i] == fmtid) return i;
    }
    return SIZE_MAX;
}

}  // namespace

// The payload goes into bytes and text stays empty; the two string makers below do the reverse, so
// a reader must look at type before choosing the field.
PropValue PropValue::blob(std::vector<uint8_t> data) {
    PropValue value;
    value.type = VT_BLOB;
    value.bytes = std::move(data);
    return value;
}
PropValue PropValue::lpstr(std::string text) {
    PropValue value;
    value.type = VT_LPSTR;
    value.text = std::move(text);
    return value;
}
PropValue PropValue::lpwstr(std::string text) {
    PropValue value;
    value.type = VT_LPWSTR;
    value.text = std::move(text);
    return value;
}
// The type is not checked against the data: the caller supplies the bytes exactly as the set
// stores them after the type field.
PropValue PropValue::raw(uint16_t type, std::vector<uint8_t> data) {
    PropValue value;
    value.type = type;
    value.bytes = std::move(data);
    return value;
}

PropertySetStorage::PropertySetStorage(std::shared_ptr<Document> document, uint32_t storage)
    : document_(std::move(document)), storage_(storage) {}
PropertySetStorage::~PropertySetStorage() = default;

// Gives a set that already exists and adds nothing to the document. Out is emptied first and
// filled only after both parses are done, so it stays null on every failure.
int32_t PropertySetStorage::open(const Guid& fmtid, uint32_t mode, std::unique_ptr<PropertyStorage>& out) {
    out.reset();
    return guarded([&] {
        std::string streamName;
        bool first = false;
        if (!placeOf(fmtid, streamName, first)) return hr::STG_E_FILENOTFOUND;
        if (wantsWrite(mode) && !document_->writable()) return hr::STG_E_ACCESSDENIED;
        uint32_t id = document_->findChild(storage_, text::utf8ToUtf16(streamName));
        // A storage that happens to bear the stream's name counts as an absent set.
        if (id == detail::kNoStream || document_->entry(id).type != detail::kTypeStream) return hr::STG_E_FILENOTFOUND;
        auto stream = std::make_unique<detail::PropertySetStream>(detail::parseStream(document_->readWholeStream(id)));
        std::size_t index = findSection(*stream, fmtid, first);
        if (index == SIZE_MAX) return hr::STG_E_FILENOTFOUND;
        auto section = std::make_unique<detail::Section>(detail::parseSection(stream->sections[index]));
        // The constructor is private and open to this class as a friend, which std::make_unique is
        // not. It leaves stream_ and section_ null, and the methods use them unchecked, so both
        // must be set before the object is returned.
        out.reset(new PropertyStorage(document_, storage_, streamName, index, fmtid, wantsWrite(mode)));
        out->stream_ = std::move(stream);
        out->section_ = std::move(section);
        return hr::S_OK;
    });
}

// Opens the set for writing and adds it if absent. An existing section keeps its properties and
// its own code page; the code page chosen by flags applies only to sections made here. The
// document itself does not change until the set's commit.
int32_t PropertySetStorage::create(const Guid& fmtid, const Guid* clsid, uint32_t flags, uint32_t mode,
                                   std::unique_ptr<PropertyStorage>& out) {
    out.reset();
    return guarded([&] {
        std::string streamName;
        bool first = false;
        if (!placeOf(fmtid, streamName, first)) return hr::STG_E_UNIMPLEMENTEDFUNCTION;
        if (!wantsWrite(mode) || !document_->writable()) return hr::STG_E_ACCESSDENIED;
        uint16_t codePage = (flags & PROPSETFLAG_ANSI) ? kCodePageWindows1252 : kCodePageUnicode;
        uint32_t id = document_->findChild(storage_, text::utf8ToUtf16(streamName));
        auto stream = std::make_unique<detail::PropertySetStream>();
        // If the name belongs to a storage instead, a new stream is begun in memory all the same,
        // and commit() later refuses with STG_E_FILEALREADYEXISTS.
        if (id != detail::kNoStream && document_->entry(id).type == detail::kTypeStream) {
            *stream = detail::parseStream(document_->readWholeStream(id));
        } else {
            stream->header = detail::newStreamHeader();
        }
        // The class id fills bytes 8 to 23 of the stream header, after the byte order, format
        // version and system fields (2 + 2 + 4 bytes). It belongs to the stream, so both sections
        // share it; a null clsid leaves the present one.
        if (clsid) std::copy(clsid->bytes.begin(), clsid->bytes.end(), stream->header.begin() + 8);
        // A user-defined set is always the second section, after a document summary one.
        if (!first && stream->fmtids.empty()) {
            stream->fmtids.push_back(FMTID_DocSummaryInformation());
            stream->sections.push_back(detail::serializeSection(detail::newSection(codePage)));
        }
        std::size_t index = findSection(*stream, fmtid, first);
        if (index == SIZE_MAX) {
            detail::Section fresh = detail::newSection(codePage);
            if (first) {
                // Inserting at the front moves the sections already there up by one. A
                // user-defined set at index 0 lands at index 1, where findSection looks for it.
                stream->fmtids.insert(stream->fmtids.begin(), fmtid);
                stream->sections.insert(stream->sections.begin(), detail::serializeSection(fresh));
                index = 0;
            } else {
                stream->fmtids.push_back(fmtid);
                stream->sections.push_back(detail::serializeSection(fresh));
                index = stream->sections.size() - 1;
            }
        }
        // New and existing sections both pass through the parser, so the decoded form has one
        // source.
        auto section = std::make_unique<detail::Section>(detail::parseSection(stream->sections[index]));
        out.reset(new PropertyStorage(document_, storage_, streamName, index, fmtid, true));
        out->stream_ = std::move(stream);
        out->section_ = std::move(section);
        // Marked as changed at once, so that commit() writes the new set even if no property is
        // ever written.
        out->dirty_ = true;
        return hr::S_OK;
    });
}

PropertyStorage::PropertyStorage(std::shared_ptr<Document> document, uint32_t storage, std::string streamName,
                                 std::size_t sectionIndex, Guid fmtid, bool writable)
    : document_(std::move(document)),
      storage_(storage),
      streamName_(std::move(streamName)),
      sectionIndex_(sectionIndex),
      fmtid_(fmtid),
      writable_(writable) {}
// Defined here because the header only declares PropertySetStream and Section, and unique_ptr
// needs the complete types to delete them.
PropertyStorage::~PropertyStorage() = default;

int32_t PropertyStorage::stat(PropStat& out) const {
    out = PropStat{};
    out.fmtid = fmtid_;
    std::copy(stream_->header.begin() + 8, stream_->header.begin() + 24, out.clsid.bytes.begin());
    out.codePage = section_->codePage;
    // Any code page other than the Unicode one counts as ANSI, not just the Windows-1252 that
    // create() picks.
    if (section_->codePage != kCodePageUnicode) out.flags |= PROPSETFLAG_ANSI;
    return hr::S_OK;
}

// The dictionary turns the name into an identifier and the other overload fetches the value. A
// name whose identifier has no property therefore also gives S_FALSE, with out left as it was.
int32_t PropertyStorage::readMultiple(std::string_view name, PropValue& out) const {
    for (const auto& entry : section_->dictionary) {
        if (sameName(entry.name, name)) return readMultiple(entry.id, out);
    }
    return hr::S_FALSE;
}

int32_t PropertyStorage::readMultiple(uint32_t id, PropValue& out) const {
    return guarded([&] {
        for (const auto& property : section_->properties) {
            if (property.id == id) {
                // Values stay in stored form until asked for; the section's code page is needed
                // here to turn code-page strings into UTF-8.
                out = detail::decodeValue(property.raw, section_->codePage);
                return hr::S_OK;
            }
        }
        return hr::S_FALSE;
    });
}

// Replaces the value of a known name, in which case firstId plays no part, or adds the name under
// a new identifier. The change reaches the document only through commit().
int32_t PropertyStorage::writeMultiple(std::string_view name, const PropValue& value, uint32_t firstId) {
    if (!writable_) return hr::STG_E_ACCESSDENIED;
    if (name.empty()) return hr::STG_E_INVALIDPARAMETER;
    return guarded([&] {
        detail::Section& section = *section_;
        uint32_t id = 0;
        bool named = false;
        for (const auto& entry : section.dictionary) {
            if (sameName(entry.name, name)) {
                id = entry.id;
                named = true;
                break;
            }
        }
        if (!named) {
            // Identifiers are gathered from both lists, since a property may have no name and a
            // name may have no property. With firstId 2 and 2, 3 and 5 in use, the new name gets
            // 4.
            std::set<uint32_t> used;
            for (const auto& entry : section.dictionary) used.insert(entry.id);
            for (const auto& property : section.properties) used.insert(property.id);
            id = std::max(firstId, PID_FIRST_USABLE);
            while (used.count(id) != 0) ++id;
            // Identifiers from 0x80000000 up are reserved for special properties such as the
            // locale. The test comes before the section is touched, so a refusal leaves it
            // unchanged.
            if (id >= 0x80000000u) return hr::STG_E_INSUFFICIENTMEMORY;
            section.dictionary.push_back({id, std::string(name)});
            section.dictionaryChanged = true;
            auto hasDictionary = std::any_of(section.properties.begin(), section.properties.end(),
                                             [](const auto& p) { return p.id == PID_DICTIONARY; });
            // The entry is only an empty placeholder for the dictionary property; the names
            // themselves are kept in section.dictionary.
            if (!hasDictionary) section.properties.insert(section.properties.begin(), {PID_DICTIONARY, {}});
        }
        detail::Bytes encoded = detail::encodeValue(value, section.codePage);
        auto existing = std::find_if(section.properties.begin(), section.properties.end(),
                                     [id](const auto& p) { return p.id == id; });
        // Replacing in place keeps the order of the properties. A name that had no value yet takes
        // the other branch and goes to the end.
        if (existing != section.properties.end()) {
            existing->raw = std::move(encoded);
        } else {
            section.properties.push_back({id, std::move(encoded)});
        }
        dirty_ = true;
        return hr::S_OK;
    });
}

int32_t PropertyStorage::names(std::vector<std::string>& out) const {
    out.clear();
    for (const auto& entry : section_->dictionary) out.push_back(entry.name);
    return hr::S_OK;
}

int32_t PropertyStorage::commit(uint32_t /*flags*/) {
    // Tested before the access right, so committing an unchanged read-only set succeeds.
    if (!dirty_) return hr::S_OK;
    if (!writable_) return hr::STG_E_ACCESSDENIED;
    return guarded([&] {
        // Only this set's section is encoded anew; a neighbour in the same stream goes back with
        // the bytes it was read with.
        stream_->sections[sectionIndex_] = detail::serializeSection(*section_);
        detail::Bytes bytes = detail::serializeStream(*stream_);
        std::u16string name = text::utf8ToUtf16(streamName_);
        // Looked up again because create() adds no entry, and the document may have changed since
        // the set was opened.
        uint32_t id = document_->findChild(storage_, name);
        if (id == detail::kNoStream) {
            id = document_->addEntry(storage_, std::move(name), detail::kTypeStream);
        } else if (document_->entry(id).type != detail::kTypeStream) {
            return hr::STG_E_FILEALREADYEXISTS;
        }
        // Emptied first so that a shorter set leaves no tail: 400 bytes written over 600 would
        // otherwise keep the last 200.
        document_->setStreamSize(id, 0);
        document_->writeStream(id, 0, bytes.data(), bytes.size());
        dirty_ = false;
        return hr::S_OK;
    });
}

}  // namespace kq::cfb

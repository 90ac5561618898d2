/*
 * Converts property set streams between stored bytes and structures, one level at a time. On
 * reading, parseStream cuts the stream into sections, parseSection cuts a section into raw values
 * and settles its code page and dictionary, and decodeValue interprets one value using that code
 * page. On writing, encodeValue, serializeSection and serializeStream go the other way and compute
 * sizes and offsets afresh. Values stay raw bytes until decodeValue is called, so a section can be
 * rewritten without its values being understood.
 */
#include "cfb/detail/PropertySetCodec.h"

#include <algorithm>
#include <cstring>

#include "cfb/detail/CodePage.h"
#include "common/ErrorDetail.h"
#include "common/Exception.h"
#include "common/HResult.h"
#include "common/TextConversion.h"

namespace kq::cfb::detail {

namespace {

constexpr std::size_t kStreamHeaderSize = 24;

[[noreturn]] void corrupt(const char* what) {
    throw OLEStorageException(std::make_unique<HRESULTErrorDetail>(hr::STG_E_DOCFILECORRUPT, what));
}

// Strings are stored with their terminator, sometimes with more nulls; none of them is text.
ByteView trimNulls(ByteView bytes, std::size_t unit) {
    // A partial unit at the end is dropped first, then whole zero units. With unit 2, the bytes 41
    // 00 00 00 00 shrink to four and then to 41 00; testing single bytes would also strip the high
    // half of the 'A'.
    std::size_t size = bytes.size() - bytes.size() % unit;
    while (size >= unit) {
        bool zero = true;
        for (std::size_t i = 0; i < unit; ++i) zero = zero && bytes[size - unit + i] == 0;
        if (!zero) break;
        size -= unit;
    }
    return bytes.first(size);
}

std::string decodeText(ByteView bytes, uint16_t codePage) {
    std::size_t unit = codePage == kCodePageUnicode ? 2 : 1;
    return decodeCodePage(trimNulls(bytes, unit), codePage);
}

void appendTerminated(Bytes& out, const Bytes& text, uint16_t codePage) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
    if (codePage == kCodePageUnicode) out.push_back(0);
}

std::vector<DictionaryEntry> parseDictionary(ByteView raw, uint16_t codePage) {
    if (raw.size() < 4) corrupt("dictionary");
    uint32_t count = getU32(raw.data());
    std::size_t pos = 4;
    // Each entry takes at least 8 bytes, which bounds any count before it is trusted.
    if (count > (raw.size() - pos) / 8) corrupt("dictionary count");
    std::vector<DictionaryEntry> entries;
    entries.reserve(count);
    bool unicode = codePage == kCodePageUnicode;
    for (uint32_t i = 0; i < count; ++i) {
        // The count check assumed empty names, so the room is checked again here once real names
        // have used some of it. pos never passes raw.size(), which keeps this subtraction from
        // wrapping.
        if (raw.size() - pos < 8) corrupt("dictionary entry");
        DictionaryEntry entry;
        entry.id = getU32(&raw[pos]);
        uint32_t length = getU32(&raw[pos + 4]);
        pos += 8;
        // Unicode lengths count 16-bit units. Doubling in 64 bits matters: a length of 0x80000000
        // would wrap to 0 in 32 bits and pass the check below.
        uint64_t bytes = unicode ? uint64_t{length} * 2 : length;
        if (bytes > raw.size() - pos) corrupt("dictionary name");
        entry.name = decodeText(raw.subspan(pos, static_cast<std::size_t>(bytes)), codePage);
        // A first Unicode name of length 3 starts at 12 and ends at 18, so the next entry is read
        // at 20. In other code pages entries follow each other without a gap.
        pos += static_cast<std::size_t>(bytes);
        // Unicode names are padded to 4 bytes; the last one may lack its padding.
        if (unicode) pos = std::min(raw.size(), (pos + 3) & ~std::size_t{3});
        entries.push_back(std::move(entry));
    }
    return entries;
}

Bytes encodeDictionary(const std::vector<DictionaryEntry>& entries, uint16_t codePage) {
    Bytes out;
    appendU32(out, static_cast<uint32_t>(entries.size()));
    bool unicode = codePage == kCodePageUnicode;
    for (const DictionaryEntry& entry : entries) {
        Bytes name = encodeCodePage(entry.name, codePage);
        appendU32(out, entry.id);
        // The stored length includes the terminator but not the padding: "ab" gives 3 in either
        // form, as four Unicode bytes are two units.
        appendU32(out, static_cast<uint32_t>((unicode ? name.size() / 2 : name.size()) + 1));
        appendTerminated(out, name, codePage);
        if (unicode) padTo4(out);
    }
    padTo4(out);
    return out;
}

// A value that is too short, of another type or zero yields Windows-1252 instead of an error, the
// same default a Section has without a PID_CODEPAGE property.
uint16_t readCodePage(ByteView raw) {
    // The code page is a 16-bit value; 65001 is often stored as the signed -535.
    if (raw.size() < 6 || getU16(raw.data()) != VT_I2) return kCodePageWindows1252;
    uint16_t value = getU16(&raw[4]);
    return value == 0 ? kCodePageWindows1252 : value;
}

}  // namespace

PropertySetStream parseStream(ByteView bytes) {
    if (bytes.size() < kStreamHeaderSize + 4) corrupt("property set header");
    if (getU16(bytes.data()) != 0xFFFE) corrupt("property set byte order");
    PropertySetStream stream;
    stream.header.assign(bytes.begin(), bytes.begin() + kStreamHeaderSize);
    uint32_t count = getU32(&bytes[kStreamHeaderSize]);
    std::size_t pos = kStreamHeaderSize + 4;
    if (count > (bytes.size() - pos) / 20) corrupt("property set count");
    for (uint32_t i = 0; i < count; ++i) {
        Guid fmtid;
        std::memcpy(fmtid.bytes.data(), &bytes[pos], 16);
        uint32_t offset = getU32(&bytes[pos + 16]);
        pos += 20;
        // The offset is compared with the size first so that the subtraction cannot wrap. Eight
        // bytes must remain for the section's own size and property count.
        if (offset > bytes.size() || bytes.size() - offset < 8) corrupt("section offset");
        uint32_t size = getU32(&bytes[offset]);
        if (size < 8 || size > bytes.size() - offset) corrupt("section size");
        stream.fmtids.push_back(fmtid);
        // fmtids and sections grow together, so equal indexes belong together; serializeStream
        // relies on this.
        stream.sections.emplace_back(bytes.begin() + offset, bytes.begin() + offset + size);
    }
    return stream;
}

Bytes serializeStream(const PropertySetStream& stream) {
    Bytes out = stream.header;
    out.resize(kStreamHeaderSize, 0);
    appendU32(out, static_cast<uint32_t>(stream.sections.size()));
    // Offsets are written before the sections, so they are worked out in advance. One section
    // starts at 28 + 20 = 48; if it is 30 bytes long it takes up 32. The rounding in the loop must
    // match the padTo4 after each section below, or later offsets would point to the wrong place.
    std::size_t offset = out.size() + 20 * stream.sections.size();
    for (std::size_t i = 0; i < stream.sections.size(); ++i) {
        out.insert(out.end(), stream.fmtids[i].bytes.begin(), stream.fmtids[i].bytes.end());
        appendU32(out, static_cast<uint32_t>(offset));
        offset += (stream.sections[i].size() + 3) & ~std::size_t{3};
    }
    for (const Bytes& section : stream.sections) {
        out.insert(out.end(), section.begin(), section.end());
        padTo4(out);
    }
    return out;
}

Bytes newStreamHeader() {
    Bytes header(kStreamHeaderSize, 0);
    putU16(&header[0], 0xFFFE);
    putU16(&header[2], 0);
    putU32(&header[4], 0x00020006);  // written on a 32-bit Windows 6.x platform, by convention
    return header;
}

Section parseSection(ByteView bytes) {
    if (bytes.size() < 8) corrupt("section header");
    uint32_t count = getU32(&bytes[4]);
    if (count > (bytes.size() - 8) / 8) corrupt("property count");
    std::vector<std::pair<uint32_t, uint32_t>> table;
    table.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = getU32(&bytes[8 + 8 * i]);
        uint32_t offset = getU32(&bytes[12 + 8 * i]);
        if (offset < 8 || offset >= bytes.size()) corrupt("property offset");
        table.emplace_back(id, offset);
    }
    // Values carry no length here, so each ends where the next higher offset begins, whatever the
    // table's order. In a 56-byte section with offsets 40, 32 and 32, the first value is bytes 40
    // to 55 and the other two both get 32 to 39. Without removing anything from the table,
    // properties sharing an offset each receive a copy.
    std::vector<uint32_t> offsets;
    offsets.reserve(count);
    for (const auto& [id, offset] : table) offsets.push_back(offset);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());

    Section section;
    for (const auto& [id, offset] : table) {
        auto after = std::upper_bound(offsets.begin(), offsets.end(), offset);
        std::size_t end = after == offsets.end() ? bytes.size() : *after;
        section.properties.push_back({id, Bytes(bytes.begin() + offset, bytes.begin() + end)});
    }
    // The code page is settled in a pass of its own because the dictionary may be stored ahead of
    // it, and its names cannot be decoded without it. If the id occurs twice, the last one counts.
    for (const auto& property : section.properties) {
        if (property.id == PID_CODEPAGE) section.codePage = readCodePage(property.raw);
    }
    for (const auto& property : section.properties) {
        if (property.id == PID_DICTIONARY) section.dictionary = parseDictionary(property.raw, section.codePage);
    }
    return section;
}

Bytes serializeSection(const Section& section) {
    std::size_t count = section.properties.size();
    Bytes out(8 + 8 * count, 0);
    putU32(&out[4], static_cast<uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) {
        const auto& property = section.properties[i];
        putU32(&out[8 + 8 * i], property.id);
        // The value is appended next, so the current size is its offset. The table takes a
        // multiple of 4 bytes and each value is padded, which keeps every offset aligned.
        putU32(&out[12 + 8 * i], static_cast<uint32_t>(out.size()));
        // An unchanged dictionary is copied as stored. A changed one is written only in the place
        // of an existing PID_DICTIONARY property, whose raw bytes are then ignored.
        if (property.id == PID_DICTIONARY && section.dictionaryChanged) {
            Bytes dictionary = encodeDictionary(section.dictionary, section.codePage);
            out.insert(out.end(), dictionary.begin(), dictionary.end());
        } else {
            out.insert(out.end(), property.raw.begin(), property.raw.end());
        }
        padTo4(out);
    }
    putU32(&out[0], static_cast<uint32_t>(out.size()));
    return out;
}

Section newSection(uint16_t codePage) {
    Section section;
    section.codePage = codePage;
    // serializeSection writes raw values and not the codePage field, so the property is built here
    // as type, padding, code page and padding, with the code page at byte 4 where readCodePage
    // looks.
    Bytes value;
    appendU16(value, VT_I2);
    appendU16(value, 0);
    appendU16(value, codePage);
    appendU16(value, 0);
    section.properties.push_back({PID_CODEPAGE, std::move(value)});
    return section;
}

PropValue decodeValue(ByteView raw, uint16_t codePage) {
    if (raw.size() < 4) corrupt("property value");
    uint16_t type = getU16(raw.data());
    ByteView data = raw.subspan(4);
    auto counted = [&](uint64_t unitSize) {
        if (data.size() < 4) corrupt("property length");
        // The product is 64-bit, so a huge count fails the check below and does not wrap. For
        // VT_LPWSTR the count is in 16-bit units; for VT_LPSTR it is in bytes, even when the code
        // page is Unicode.
        uint64_t bytes = getU32(data.data()) * unitSize;
        if (bytes > data.size() - 4) corrupt("property length");
        return data.subspan(4, static_cast<std::size_t>(bytes));
    };
    switch (type) {
        case VT_LPSTR: return PropValue::lpstr(decodeText(counted(1), codePage));
        case VT_LPWSTR: return PropValue::lpwstr(decodeText(counted(2), kCodePageUnicode));
        case VT_BLOB: {
            ByteView blob = counted(1);
            return PropValue::blob(Bytes(blob.begin(), blob.end()));
        }
        // Other types keep everything after the type and padding, including any trailing padding,
        // and encodeValue writes those bytes back unchanged.
        default: return PropValue::raw(type, Bytes(data.begin(), data.end()));
    }
}

Bytes encodeValue(const PropValue& value, uint16_t codePage) {
    Bytes out;
    appendU16(out, value.type);
    appendU16(out, 0);
    switch (value.type) {
        case VT_LPSTR: {
            Bytes text = encodeCodePage(value.text, codePage);
            // The length is in bytes and includes the terminator: "ab" gives 3 in a single-byte
            // code page and 6 in Unicode. As VT_LPWSTR the same text gives 3, counted in units.
            // The final padding is in none of these lengths.
            appendU32(out, static_cast<uint32_t>(text.size() + (codePage == kCodePageUnicode ? 2 : 1)));
            appendTerminated(out, text, codePage);
            break;
        }
        case VT_LPWSTR: {
            Bytes text = encodeCodePage(value.text, kCodePageUnicode);
            appendU32(out, static_cast<uint32_t>(text.size() / 2 + 1));
            appendTerminated(out, text, kCodePageUnicode);
            break;
        }
        case VT_BLOB:
            appendU32(out, static_cast<uint32_t>(value.bytes.size()));
            out.insert(out.end(), value.bytes.begin(), value.bytes.end());
            break;
        default: out.insert(out.end(), value.bytes.begin(), value.bytes.end()); break;
    }
    padTo4(out);
    return out;
}

}  // namespace kq::cfb::detail

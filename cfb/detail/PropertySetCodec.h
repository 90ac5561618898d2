#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cfb/PropertySet.h"
#include "cfb/Types.h"
#include "cfb/detail/Bytes.h"

// The byte layout of property set streams. Parsing trusts nothing: every offset, count and
// length is checked against the bytes it claims; violations throw OLEStorageException with
// STG_E_DOCFILECORRUPT.
namespace kq::cfb::detail {

// clang-format off
// Stream:   ByteOrder u16 (FFFE) | Version u16 | SystemIdentifier u32 | CLSID [16] |
//           NumPropertySets u32 | { FMTID [16] | Offset u32 } * NumPropertySets | sections
// Section:  Size u32 | NumProperties u32 | { PropertyIdentifier u32 | Offset u32 } * N | values
//           (offsets are from the start of the section)
// Value:    Type u16 | Padding u16 | data, padded to 4 bytes
// clang-format on

struct PropertySetStream {
    Bytes header;  // the 24 bytes before the section count
    std::vector<Guid> fmtids;
    std::vector<Bytes> sections;  // each section's bytes, as stored
};

struct DictionaryEntry {
    uint32_t id = 0;
    std::string name;  // UTF-8
};

struct Section {
    // Values in stored order, each the bytes from its offset up to the next value's offset (so
    // values of types this library does not interpret are carried over byte for byte).
    struct Property {
        uint32_t id = 0;
        Bytes raw;
    };
    std::vector<Property> properties;
    uint16_t codePage = kCodePageWindows1252;
    std::vector<DictionaryEntry> dictionary;
    bool dictionaryChanged = false;
};

PropertySetStream parseStream(ByteView bytes);
Bytes serializeStream(const PropertySetStream& stream);
// A stream header of version 0 with a null class id.
Bytes newStreamHeader();

Section parseSection(ByteView bytes);
Bytes serializeSection(const Section& section);
// A section holding only its code page.
Section newSection(uint16_t codePage);

PropValue decodeValue(ByteView raw, uint16_t codePage);
Bytes encodeValue(const PropValue& value, uint16_t codePage);

}  // namespace kq::cfb::detail

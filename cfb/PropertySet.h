#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cfb/Types.h"

namespace kq::cfb {

namespace detail {
class Document;
struct PropertySetStream;
struct Section;
}  // namespace detail

// One property value, the PROPVARIANT of the platform. Strings are UTF-8 here whatever the
// set stores; values of other types keep their stored bytes.
struct PropValue {
    uint16_t type = VT_EMPTY;
    std::string text;            // VT_LPSTR, VT_LPWSTR
    std::vector<uint8_t> bytes;  // VT_BLOB: the blob; other types: the stored data after the type field

    static PropValue blob(std::vector<uint8_t> data);
    static PropValue lpstr(std::string text);
    static PropValue lpwstr(std::string text);
    // A value of any other type from its stored data.
    static PropValue raw(uint16_t type, std::vector<uint8_t> data);
};

struct PropStat {
    Guid fmtid;
    Guid clsid;
    uint32_t flags = 0;  // PROPSETFLAG_ANSI unless the set stores Unicode strings
    uint16_t codePage = 0;
};

// One open property set (IPropertyStorage). Changes stay in memory until commit(), which
// writes the set's stream into the storage; the storage's own commit then reaches the file.
class PropertyStorage {
public:
    ~PropertyStorage();
    PropertyStorage(const PropertyStorage&) = delete;
    PropertyStorage& operator=(const PropertyStorage&) = delete;

    int32_t stat(PropStat& out) const;
    // By name (the dictionary's names compare case-insensitively): S_OK, or S_FALSE when absent.
    int32_t readMultiple(std::string_view name, PropValue& out) const;
    int32_t readMultiple(uint32_t id, PropValue& out) const;
    // A new name gets the first free identifier from firstId up and joins the dictionary.
    int32_t writeMultiple(std::string_view name, const PropValue& value, uint32_t firstId);
    // The names of the dictionary, in stored order.
    int32_t names(std::vector<std::string>& out) const;
    int32_t commit(uint32_t flags);

private:
    friend class PropertySetStorage;
    PropertyStorage(std::shared_ptr<detail::Document> document, uint32_t storage, std::string streamName,
                    std::size_t sectionIndex, Guid fmtid, bool writable);

    std::shared_ptr<detail::Document> document_;
    uint32_t storage_;
    std::string streamName_;
    std::size_t sectionIndex_;
    Guid fmtid_;
    bool writable_;
    bool dirty_ = false;
    std::unique_ptr<detail::PropertySetStream> stream_;
    std::unique_ptr<detail::Section> section_;
};

// The property sets of a storage (IPropertySetStorage). The summary sets live in the streams
// "\005SummaryInformation" and "\005DocumentSummaryInformation"; the user-defined set is the
// second section of the latter.
class PropertySetStorage {
public:
    ~PropertySetStorage();
    PropertySetStorage(const PropertySetStorage&) = delete;
    PropertySetStorage& operator=(const PropertySetStorage&) = delete;

    // STG_E_FILENOTFOUND when the set is absent.
    int32_t open(const Guid& fmtid, uint32_t mode, std::unique_ptr<PropertyStorage>& out);
    // flags: PROPSETFLAG_ANSI for a set of code-page strings, otherwise Unicode.
    int32_t create(const Guid& fmtid, const Guid* clsid, uint32_t flags, uint32_t mode,
                   std::unique_ptr<PropertyStorage>& out);

private:
    friend class Storage;
    PropertySetStorage(std::shared_ptr<detail::Document> document, uint32_t storage);

    std::shared_ptr<detail::Document> document_;
    uint32_t storage_;
};

}  // namespace kq::cfb

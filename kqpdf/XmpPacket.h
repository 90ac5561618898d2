#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <exempi/xmp.h>

// XMP packets as UTF-8 text, through the XMP toolkit. Callers hold an XmpToolkit use.
namespace kq::pdf::xmp {

// Packets beyond this size are not decoded or parsed.
inline constexpr std::size_t kMaxPacketBytes = 16u << 20;
// The toolkit's parser recurses per element, so deeper packets could exhaust the stack.
inline constexpr int kMaxNesting = 256;

// Why the packet must not reach the parser: too large, not UTF-8, nested too deeply, or carrying
// a document type declaration (entities could hide the nesting); "" when it may.
std::string unsafeReason(std::string_view packet);
inline bool isSafeToParse(std::string_view packet) { return unsafeReason(packet).empty(); }

// Whether the packet can hold a property of the namespace at all: false when it never spells the
// namespace name, which it could otherwise only hide behind character references. The toolkit
// serializes every caller in the process on one lock, so readers that take a missing property
// and an unreadable packet alike ask this first and leave most packets unparsed.
bool mayHoldNamespace(std::string_view packet, std::string_view ns);

// The packet without the padding after its document that writers leave for edits in place; the
// packet itself when anything else follows the document.
std::string_view withoutTrailingPadding(std::string_view packet);

// The property's simple value; "" when it is absent or not simple, nullopt when the packet
// cannot be parsed.
std::optional<std::string> property(std::string_view packet, std::string_view ns, std::string_view name);

// The packet serialized again with the property set; nullopt on failure.
std::optional<std::string> withProperty(std::string_view packet, std::string_view ns, std::string_view name,
                                        std::string_view value);

// One packet parsed into the toolkit's data model, for edits that must not depend on how the
// packet was laid out. Paths are the toolkit's: "schemas[2]/pdfaSchema:prefix" under a namespace.
class ParsedPacket {
public:
    // nullptr when the packet cannot be parsed, and then `whyNot` says why.
    static std::unique_ptr<ParsedPacket> parse(std::string_view packet, std::string& whyNot);
    ~ParsedPacket();
    ParsedPacket(const ParsedPacket&) = delete;
    ParsedPacket& operator=(const ParsedPacket&) = delete;

    bool has(std::string_view ns, const std::string& path) const;
    // The value and the toolkit's option bits; nullopt when absent.
    std::optional<std::string> get(std::string_view ns, const std::string& path, uint32_t* options = nullptr) const;
    bool set(std::string_view ns, const std::string& path, std::string_view value, uint32_t options = 0);
    // Appends an item (a struct when asked) to the array, creating the array with `arrayOptions`.
    bool append(std::string_view ns, const std::string& path, uint32_t arrayOptions, bool structItem);
    bool remove(std::string_view ns, const std::string& path);
    // CR LF line ends and one-space indentation, the toolkit's usual padding after the document.
    std::optional<std::string> serialize() const;

private:
    explicit ParsedPacket(XmpPtr xmp) : xmp_(xmp) {}
    XmpPtr xmp_;
};

// The packet with `from`, which must occur exactly once, replaced by `to` and the padding after
// the document shortened or lengthened to match, so that the packet keeps its length; nullopt when
// that cannot be done.
std::optional<std::string> replacedKeepingLength(std::string_view packet, std::string_view from, std::string_view to);

// Document information as UTF-8 text; empty fields are left out of the packet.
struct DocumentInfo {
    std::string title;
    std::string author;
    std::string subject;
    std::string keywords;
    std::string creator;
    std::string producer;
    std::string creationDate;  // PDF date form "D:YYYYMMDDHHmmSSOHH'mm'"
    std::string modDate;
};

// A new packet holding the document information, lines ending in CR LF; nullopt on failure.
std::optional<std::string> packetFromInfo(const DocumentInfo& info);

// "D:20240102030405+01'00'" -> "2024-01-02T03:04:05+01:00"; nullopt when it is not a PDF date.
std::optional<std::string> xmpDateFromPdfDate(std::string_view pdfDate);

}  // namespace kq::pdf::xmp

/*
 * Reads, edits and builds XMP packets through exempi's C interface. Packet text has to pass
 * unsafeReason() before it reaches the parser; the parsed model is then queried or changed, and
 * becomes text again through one shared serialize(). property() and withProperty() parse for a
 * single call, while ParsedPacket keeps the model alive over several edits.
 * replacedKeepingLength() and withoutTrailingPadding() work on the text alone, and
 * packetFromInfo() starts from an empty model.
 */
#include "kqpdf/XmpPacket.h"

#include <mutex>

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>
#include <exempi/xmperrors.h>

#include <memory>

#include "common/TextConversion.h"
#include "kqpdf/XmpToolkit.h"

namespace kq::pdf::xmp {

namespace {

// The toolkit's C handles have to go back through its own free functions, so the smart pointers
// here carry deleters for them.
struct XmpDeleter {
    void operator()(XmpPtr xmp) const { xmp_free(xmp); }
};
using XmpHandle = std::unique_ptr<std::remove_pointer_t<XmpPtr>, XmpDeleter>;

struct XmpStringDeleter {
    void operator()(XmpStringPtr text) const { xmp_string_free(text); }
};
using XmpText = std::unique_ptr<std::remove_pointer_t<XmpStringPtr>, XmpStringDeleter>;

XmpHandle parse(std::string_view packet) {
    // The result is nullptr both for a packet refused here and for one the toolkit rejects;
    // ParsedPacket::parse() is the way to learn which.
    if (!isSafeToParse(packet)) return nullptr;
    return XmpHandle(xmp_new(packet.data(), packet.size()));
}

// The toolkit's own error, in words; it keeps only a code.
std::string parseError(int code) {
    switch (code) {
        case XMPErr_BadXML: return "it is not well-formed XML";
        case XMPErr_BadRDF: return "it is not valid RDF";
        case XMPErr_BadXMP: return "it is not valid XMP";
        case XMPErr_BadUnicode: return "it is not valid Unicode";
        case XMPErr_NoMemory: return "the toolkit ran out of memory";
        default: return "the XMP toolkit rejects it (error " + std::to_string(code) + ")";
    }
}

std::optional<std::string> serialize(XmpPtr xmp) {
    XmpText text(xmp_string_new());
    if (!text) return std::nullopt;
    // CR LF and one-space indentation: the layout the tag writer's text anchors expect.
    if (!xmp_serialize_and_format(xmp, text.get(), 0, 0, "\r\n", " ", 0)) return std::nullopt;
    // The characters belong to the toolkit's string, so they are copied before `text` frees it.
    const char* bytes = xmp_string_cstr(text.get());
    if (bytes == nullptr) return std::nullopt;
    return std::string(bytes);
}

// Skips to just past `terminator`; npos when it never comes.
std::size_t skipPast(std::string_view text, std::size_t from, std::string_view terminator) {
    // Callers start behind the opening mark, so that its characters cannot count towards the
    // terminator: in "<!-->" the comment is still open.
    std::size_t at = text.find(terminator, from);
    return at == std::string_view::npos ? at : at + terminator.size();
}

// True for empty text as well, so callers check the length themselves.
bool isDigits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

// Scans the markup once without parsing it, and gives the first reason found. Only start tags that
// stay open add to the depth: in "<a><b/></a>" it goes to 1, stays at 1 for b and returns to 0.
// Text inside comments, CDATA sections and processing instructions is skipped, since a '<' there
// opens no element.
std::string unsafeReason(std::string_view packet) {
    if (packet.size() > kMaxPacketBytes) return "it is larger than 16 MiB";
    if (!text::isValidUtf8(packet)) return "it is not UTF-8";
    int depth = 0;
    std::size_t at = 0;
    while ((at = packet.find('<', at)) != std::string_view::npos) {
        std::string_view rest = packet.substr(at);
        if (rest.starts_with("<!--")) {
            at = skipPast(packet, at + 4, "-->");
        } else if (rest.starts_with("<![CDATA[")) {
            at = skipPast(packet, at + 9, "]]>");
        } else if (rest.starts_with("<?")) {
            at = skipPast(packet, at + 2, "?>");
        } else if (rest.starts_with("<!")) {
            // Comments and CDATA sections begin with the same two characters, so they have to be
            // tested before this.
            return "it carries a document type declaration";
        } else if (rest.starts_with("</")) {
            // Stray end tags must not take the depth below zero, or they would buy room for
            // nesting beyond the limit.
            if (depth > 0) --depth;
            at += 2;
        } else {
            // A start tag ends at the first '>' outside quotes; "/>" closes it at once.
            std::size_t end = at + 1;
            // The open quote character, or 0 outside quotes. It keeps the '>' in <a b="x>y"> from
            // ending the tag, and a quote of the other kind does not close the value.
            char quote = 0;
            for (; end < packet.size(); ++end) {
                char c = packet[end];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (end >= packet.size()) return "";  // unterminated: the parser rejects it
            // The depth grows only when the tag is not self-closing, as the second test is then
            // reached. 256 open elements pass and the 257th is refused.
            if (packet[end - 1] != '/' && ++depth > kMaxNesting) return "it is nested deeper than 256 elements";
            at = end + 1;
        }
        if (at == std::string_view::npos) return "";
    }
    return "";
}

bool mayHoldNamespace(std::string_view packet, std::string_view ns) {
    return packet.find(ns) != std::string_view::npos || packet.find("&#") != std::string_view::npos;
}

// The packet without the padding that writers leave after the document for edits in place
// (whitespace, then the closing processing instruction): nothing a reader needs, and parsing it
// is about 40% of parsing a typical packet. Anything else after the document stays.
std::string_view withoutTrailingPadding(std::string_view packet) {
    constexpr std::string_view kEnd = "</x:xmpmeta>";
    // The last end tag counts. A packet that does not spell it exactly so, for example under
    // another prefix, comes back whole.
    std::size_t end = packet.rfind(kEnd);
    if (end == std::string_view::npos) return packet;
    std::string_view tail = packet.substr(end + kEnd.size());
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::size_t at = 0;
    while (at < tail.size() && isSpace(tail[at])) ++at;
    if (tail.substr(at).starts_with("<?xpacket end=")) {
        std::size_t close = tail.find("?>", at);
        if (close == std::string_view::npos) return packet;
        at = close + 2;
        while (at < tail.size() && isSpace(tail[at])) ++at;
    }
    // The cut is made only when whitespace and at most one closing instruction were all that
    // followed; the end tag itself stays.
    return at == tail.size() ? packet.substr(0, end + kEnd.size()) : packet;
}

std::optional<std::string> property(std::string_view packet, std::string_view ns, std::string_view name) {
    if (!isSafeToParse(packet)) return std::nullopt;
    // The toolkit lets one caller in at a time anyway, through many locks of its own; queuing
    // on one lock here saves the threads waking each other at every one of them.
    static std::mutex turns;
    // Taken after the safety check, so a refused packet never waits. The handles below are
    // declared later and therefore freed while the lock is still held.
    std::lock_guard<std::mutex> turn(turns);
    XmpErrorsMuted muted;
    std::string_view document = withoutTrailingPadding(packet);
    XmpHandle xmp(xmp_new(document.data(), document.size()));
    if (!xmp) return std::nullopt;
    XmpText value(xmp_string_new());
    if (!value) return std::nullopt;
    uint32_t options = 0;
    // The views need not end in a null character, which the C interface requires, hence the
    // temporary strings. A failed lookup gives "", because nullopt is kept for a packet that could
    // not be examined.
    if (!xmp_get_property(xmp.get(), std::string(ns).c_str(), std::string(name).c_str(), value.get(), &options)) {
        return std::string();
    }
    // A struct or an array has no simple value of its own, so it is answered like an absent
    // property.
    if ((options & (XMP_PROP_VALUE_IS_STRUCT | XMP_PROP_VALUE_IS_ARRAY)) != 0) return std::string();
    const char* bytes = xmp_string_cstr(value.get());
    return std::string(bytes == nullptr ? "" : bytes);
}

// The change is made in the parsed model, so the result is laid out anew and may differ from the
// input beyond the one property.
std::optional<std::string> withProperty(std::string_view packet, std::string_view ns, std::string_view name,
                                        std::string_view value) {
    XmpErrorsMuted muted;
    XmpHandle xmp = parse(packet);
    if (!xmp) return std::nullopt;
    if (!xmp_set_property(xmp.get(), std::string(ns).c_str(), std::string(name).c_str(), std::string(value).c_str(),
                          0)) {
        return std::nullopt;
    }
    return serialize(xmp.get());
}

std::unique_ptr<ParsedPacket> ParsedPacket::parse(std::string_view packet, std::string& whyNot) {
    // An empty reason lets the packet through, so `whyNot` is also empty on success.
    whyNot = unsafeReason(packet);
    if (!whyNot.empty()) return nullptr;
    XmpErrorsMuted muted;
    XmpPtr xmp = xmp_new(packet.data(), packet.size());
    if (xmp == nullptr) {
        // The code is asked for straight after the failure, before another toolkit call can
        // replace it.
        whyNot = parseError(xmp_get_error());
        return nullptr;
    }
    // The constructor is private, which rules out std::make_unique. From here the object owns the
    // handle.
    return std::unique_ptr<ParsedPacket>(new ParsedPacket(xmp));
}

// Copying is deleted, so the handle is freed once. The object has to go while its caller still
// holds an XmpToolkit use.
ParsedPacket::~ParsedPacket() { xmp_free(xmp_); }

bool ParsedPacket::has(std::string_view ns, const std::string& path) const {
    XmpErrorsMuted muted;
    return xmp_has_property(xmp_, std::string(ns).c_str(), path.c_str());
}

// Unlike property(), this tells absent from empty, and it does not filter out structs and arrays:
// the caller recognises them by the option bits. `options` is written only on success.
std::optional<std::string> ParsedPacket::get(std::string_view ns, const std::string& path, uint32_t* options) const {
    XmpErrorsMuted muted;
    XmpText value(xmp_string_new());
    if (!value) return std::nullopt;
    uint32_t bits = 0;
    if (!xmp_get_property(xmp_, std::string(ns).c_str(), path.c_str(), value.get(), &bits)) return std::nullopt;
    if (options != nullptr) *options = bits;
    const char* bytes = xmp_string_cstr(value.get());
    return std::string(bytes == nullptr ? "" : bytes);
}

bool ParsedPacket::set(std::string_view ns, const std::string& path, std::string_view value, uint32_t options) {
    XmpErrorsMuted muted;
    return xmp_set_property(xmp_, std::string(ns).c_str(), path.c_str(), std::string(value).c_str(), options);
}

bool ParsedPacket::append(std::string_view ns, const std::string& path, uint32_t arrayOptions, bool structItem) {
    XmpErrorsMuted muted;
    // No value is passed, since a struct item starts out empty; its fields can be filled in
    // afterwards by set() with a path into the item.
    return xmp_append_array_item(xmp_, std::string(ns).c_str(), path.c_str(), arrayOptions, nullptr,
                                 structItem ? XMP_PROP_VALUE_IS_STRUCT : 0);
}

bool ParsedPacket::remove(std::string_view ns, const std::string& path) {
    XmpErrorsMuted muted;
    return xmp_delete_property(xmp_, std::string(ns).c_str(), path.c_str());
}

std::optional<std::string> ParsedPacket::serialize() const {
    XmpErrorsMuted muted;
    // The qualified name reaches the helper above; a plain serialize would find this member and
    // not compile.
    return xmp::serialize(xmp_);
}

// Works on the bytes, so everything outside the replaced text and the padding stays as it was.
// Replacing 5 bytes by 8 takes 3 spaces out of the padding; replacing 8 by 5 puts 3 in.
std::optional<std::string> replacedKeepingLength(std::string_view packet, std::string_view from, std::string_view to) {
    std::size_t at = packet.find(from);
    // The second search starts one byte on, so overlapping occurrences count too: "aa" occurs
    // twice in "aaa" and is refused.
    if (from.empty() || at == std::string_view::npos || packet.find(from, at + 1) != std::string_view::npos) {
        return std::nullopt;
    }
    constexpr std::string_view kEnd = "</x:xmpmeta>";
    std::size_t paddingStart = packet.rfind(kEnd);
    std::size_t paddingEnd = packet.rfind("<?xpacket end=");
    // The text to replace has to start before the document's end tag, and the closing instruction
    // has to follow that tag, or there is no padding between them to adjust.
    if (paddingStart == std::string_view::npos || paddingEnd == std::string_view::npos || paddingStart < at ||
        paddingEnd < paddingStart) {
        return std::nullopt;
    }
    // From here on the padding is what lies between the end tag and the closing instruction.
    paddingStart += kEnd.size();
    std::string out(packet.substr(0, at));
    out += to;
    out += packet.substr(at + from.size(), paddingStart - at - from.size());
    std::string padding(packet.substr(paddingStart, paddingEnd - paddingStart));
    if (to.size() > from.size()) {
        // Spaces go from the end of the padding, newlines stay.
        std::size_t excess = to.size() - from.size();
        // Walking backwards keeps the positions still to be visited valid after an erase.
        for (std::size_t i = padding.size(); i > 0 && excess > 0;) {
            --i;
            if (padding[i] == ' ') {
                padding.erase(i, 1);
                --excess;
            }
        }
        // The padding had too few spaces to make up for the longer text.
        if (excess > 0) return std::nullopt;
    } else {
        std::size_t lastSpace = padding.rfind(' ');
        // New spaces go in front of the last one, so a line break at the end of the padding stays
        // last. With no space there they go right behind the end tag; for equal lengths nothing is
        // inserted.
        padding.insert(lastSpace == std::string::npos ? 0 : lastSpace, from.size() - to.size(), ' ');
    }
    out += padding;
    out += packet.substr(paddingEnd);
    return out;
}

std::optional<std::string> packetFromInfo(const DocumentInfo& info) {
    XmpErrorsMuted muted;
    XmpHandle xmp(xmp_new_empty());
    if (!xmp) return std::nullopt;
    XmpPtr x = xmp.get();
    // After the first failure `ok` keeps the remaining toolkit calls from running, and the
    // half-filled model is dropped at the end.
    bool ok = xmp_set_property(x, NS_DC, "format", "application/pdf", 0);
    if (!info.title.empty())
        ok = ok && xmp_set_localized_text(x, NS_DC, "title", "", "x-default", info.title.c_str(), 0);
    if (!info.author.empty()) {
        // Dublin Core's creator is an ordered list of people. The author text becomes one item of
        // it, also when it names several.
        ok = ok && xmp_append_array_item(x, NS_DC, "creator", XMP_PROP_ARRAY_IS_ORDERED, info.author.c_str(), 0);
    }
    if (!info.subject.empty()) {
        ok = ok && xmp_set_localized_text(x, NS_DC, "description", "", "x-default", info.subject.c_str(), 0);
    }
    if (!info.keywords.empty()) ok = ok && xmp_set_property(x, NS_PDF, "Keywords", info.keywords.c_str(), 0);
    if (!info.producer.empty()) ok = ok && xmp_set_property(x, NS_PDF, "Producer", info.producer.c_str(), 0);
    // In PDF the creator is the program that made the original document, which XMP calls
    // CreatorTool; the author has gone to dc:creator.
    if (!info.creator.empty()) ok = ok && xmp_set_property(x, NS_XAP, "CreatorTool", info.creator.c_str(), 0);
    // A date that does not parse is left out rather than copied in a form XMP readers reject.
    if (auto date = xmpDateFromPdfDate(info.creationDate))
        ok = ok && xmp_set_property(x, NS_XAP, "CreateDate", date->c_str(), 0);
    if (auto date = xmpDateFromPdfDate(info.modDate))
        ok = ok && xmp_set_property(x, NS_XAP, "ModifyDate", date->c_str(), 0);
    if (!ok) return std::nullopt;
    return serialize(x);
}

// Copies the digits field by field with XMP's separators between them, stopping where the PDF date
// stops: "D:202401020304" gives "2024-01-02T03:04". A malformed zone is dropped and the date kept.
std::optional<std::string> xmpDateFromPdfDate(std::string_view pdfDate) {
    std::string_view d = pdfDate;
    if (d.starts_with("D:")) d.remove_prefix(2);
    std::size_t digits = 0;
    while (digits < d.size() && digits < 14 && d[digits] >= '0' && d[digits] <= '9') ++digits;
    // Year, then month, day, hour, minute and second, each of two digits and each optional.
    if (digits < 4 || digits % 2 != 0 || !isDigits(d.substr(0, digits))) return std::nullopt;
    std::string out(d.substr(0, 4));
    static constexpr const char* kSeparators[] = {"-", "-", "T", ":", ":"};
    // Field 0 is the month, at offset 4. The 14 digits allowed above make at most five fields, one
    // for each separator.
    for (std::size_t field = 0; 4 + 2 * field < digits; ++field) {
        out += kSeparators[field];
        out += d.substr(4 + 2 * field, 2);
    }
    // XMP has no time of hours alone.
    if (digits == 10) out += ":00";
    std::string_view zone = d.substr(digits);
    // XMP allows a time zone only after hours and minutes.
    if (digits < 10 || zone.empty()) return out;
    if (zone[0] == 'Z') return out + "Z";
    if (zone[0] != '+' && zone[0] != '-') return out;
    std::string_view hh = zone.substr(1, 2);
    if (hh.size() != 2 || !isDigits(hh)) return out;
    // In "+01'00'" the apostrophe is at index 3 and the minutes are at 4 and 5. Without readable
    // minutes they become "00", so "+01" gives "+01:00".
    std::string_view mm = zone.size() >= 6 && zone[3] == '\'' ? zone.substr(4, 2) : std::string_view("00");
    if (mm.size() != 2 || !isDigits(mm)) mm = "00";
    return out + zone[0] + std::string(hh) + ":" + std::string(mm);
}

}  // namespace kq::pdf::xmp

/*
 * Reads one text property out of an XMP packet in three stages that stop at the first doubt. The
 * raw bytes are screened, a parser turns them into a flat list of elements linked by index, and a
 * walker checks the RDF structure of the whole list while noting the property's value. A false
 * from the parser or the walker ends up as nullopt for the caller. Elements hold views into the
 * packet and into strings that the parser owns, so both must outlive the walk; the value returned
 * is a copy.
 */
#include "kqpdf/SimplePropertyReader.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "common/TextConversion.h"
#include "common/Util.h"
#include "kqpdf/XmpPacket.h"

namespace kq::pdf::xmp {

namespace {

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
constexpr std::string_view kMetaNamespace = "adobe:ns:meta/";
// The toolkit reads this old Dublin Core name as the current one, which can make one property of two.
constexpr std::string_view kOldDublinCore = "http://purl.org/dc/1.1/";

// Real packets are a few kilobytes, a few hundred elements, a dozen levels deep; beyond these the
// toolkit answers, and the reader's own cost stays linear in the packet.
constexpr std::size_t kMaxBytes = 1u << 20;
constexpr std::size_t kMaxElements = 20000;
constexpr std::size_t kMaxAttributes = 64;
// Counts the bindings in scope at one time, not those of the whole packet. It bounds the linear
// search that resolves each prefix.
constexpr std::size_t kMaxBindings = 256;
// The parser calls itself once per nesting level and the walker follows the same tree, so this
// also bounds the call stack of both. The document element has depth 0, so depths 0 to 63 pass.
constexpr int kMaxDepth = 64;
constexpr std::size_t kNoParent = static_cast<std::size_t>(-1);

// The uri is empty for an attribute written without a prefix. The value is a string of its own
// because references and line ends are replaced in it.
struct Attribute {
    std::string_view uri;
    std::string_view local;
    std::string value;
};

struct Element {
    std::string_view uri;
    std::string_view local;
    std::vector<Attribute> attributes;  // namespace declarations left out
    bool declaresNamespaces = false;
    // Indexes into the parser's list, not pointers: the list may reallocate while the children are
    // being read.
    std::vector<std::size_t> children;
    // Holds only the element's own data. A child's text stays with the child, and the pieces
    // before and after a child are joined.
    std::string text;  // all character data, references replaced
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// The colon is left out so that a qualified name can be split at it. Bytes of 0x80 and above fail
// as well, which refuses names outside ASCII.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool isBlank(std::string_view text) {
    for (char c : text) {
        if (!isSpace(c)) return false;
    }
    return true;
}

// Characters XML forbids and characters the toolkit rewrites before it parses (controls become
// spaces there). Expects valid UTF-8.
bool hasDoubtfulCharacters(std::string_view bytes) {
    // Testing every byte is enough: in UTF-8, 0xC2 and 0xEF occur only as the first byte of a
    // character. C2 85 (U+0085) is refused, for example, while C2 A0 (U+00A0) passes.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative and count as controls without
        // this cast.
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x20 ? (c != '\t' && c != '\n' && c != '\r') : c == 0x7F) return true;
        // U+0080 to U+009F
        if (c == 0xC2 && i + 1 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) < 0xA0) return true;
        // U+FFFE and U+FFFF
        if (c == 0xEF && i + 2 < bytes.size() && static_cast<unsigned char>(bytes[i + 1]) == 0xBF &&
            static_cast<unsigned char>(bytes[i + 2]) >= 0xBE) {
            return true;
        }
    }
    return false;
}

// What a character reference may stand for here: the characters hasDoubtfulCharacters lets by.
bool isPlainCodePoint(uint32_t c) {
    // The gaps leave out zero, the other controls, the surrogates D800 to DFFF, and U+FFFE and
    // U+FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A strict reader of the XML that packets use: ASCII names, every prefix bound, no document
// type, CDATA, default namespace, or comment and processing instruction inside the document
// element. Whatever it refuses, the toolkit reads.
class PacketParser {
public:
    // Keeps only a view, so the caller's bytes must outlive the parser and its elements. The
    // position is not reset, so a parser serves for one parse.
    explicit PacketParser(std::string_view document) : doc_(document) {}

    // False when the document is not one this reader vouches for.
    bool parse();
    // The document element first.
    const std::vector<Element>& elements() const { return elements_; }

private:
    struct Binding {
        std::string_view prefix;
        std::string_view uri;
    };
    // An attribute as written, its prefix still unresolved: the declaration that binds the prefix
    // may come later in the same tag.
    struct RawAttribute {
        std::string_view prefix;
        std::string_view local;
        std::string value;
    };

    bool atEnd() const { return pos_ >= doc_.size(); }
    // The position stays within the document's size, so substr does not throw; at the end the rest
    // is empty and nothing matches.
    bool lookingAt(std::string_view text) const { return doc_.substr(pos_).starts_with(text); }
    bool skipSpace();
    // This and the reading methods after it do not go back on failure. They leave the position
    // where it stopped, and a false ends the whole parse.
    bool name(std::string_view& out);
    bool qualifiedName(std::string_view& prefix, std::string_view& local);
    bool reference(std::string& out);
    bool attributeValue(std::string& out);
    bool equals();
    bool xmlDeclaration();
    bool comment();
    bool processingInstruction();
    bool element(std::size_t parent, int depth);
    bool bind(std::vector<RawAttribute>& raw, Element& element, std::size_t mark);
    std::optional<std::string_view> resolve(std::string_view prefix) const;
    static bool isDeclaration(const RawAttribute& a) {
        return a.prefix == "xmlns" || (a.prefix.empty() && a.local == "xmlns");
    }

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::vector<Element> elements_;
    // A stack with the innermost scope last. Each element remembers the size on entry and cuts
    // back to it when it closes.
    std::vector<Binding> bindings_;
    // Strings stay here after their bindings have left scope, since the elements go on pointing to
    // them.
    std::deque<std::string> uris_;  // a deque keeps the bindings' views valid as it grows
};

// Comments and processing instructions may stand before and after the document element, but loose
// text or a second element fails. An empty document fails too, as no root was seen.
bool PacketParser::parse() {
    if (lookingAt("\xEF\xBB\xBF")) return false;
    // The space tells the declaration from a target that merely begins with xml, such as
    // xml-stylesheet, which is left to the loop. A bare <?xml?> also goes there and is refused for
    // its target.
    if (lookingAt("<?xml") && doc_.size() > 5 && isSpace(doc_[5]) && !xmlDeclaration()) return false;
    bool root = false;
    while (true) {
        skipSpace();
        if (atEnd()) return root;
        if (lookingAt("<!--")) {
            if (!comment()) return false;
        } else if (lookingAt("<?")) {
            if (!processingInstruction()) return false;
        } else if (!root && lookingAt("<")) {
            if (!element(kNoParent, 0)) return false;
            root = true;
        } else {
            return false;
        }
    }
}

bool PacketParser::skipSpace() {
    std::size_t start = pos_;
    while (!atEnd() && isSpace(doc_[pos_])) ++pos_;
    return pos_ > start;
}

bool PacketParser::name(std::string_view& out) {
    std::size_t start = pos_;
    if (atEnd() || !isNameStart(doc_[pos_])) return false;
    while (!atEnd() && isNameChar(doc_[pos_])) ++pos_;
    out = doc_.substr(start, pos_ - start);
    return true;
}

// A second colon is not consumed: for a:b:c the name read is a:b, and the caller then fails on the
// colon, where it expects something else.
bool PacketParser::qualifiedName(std::string_view& prefix, std::string_view& local) {
    std::string_view first;
    if (!name(first)) return false;
    if (atEnd() || doc_[pos_] != ':') {
        prefix = {};
        local = first;
        return true;
    }
    ++pos_;
    prefix = first;
    return name(local);
}

// Expects the position at the ampersand and appends to out. With no document type there are no
// declared entities, so only the five that XML predefines are known.
bool PacketParser::reference(std::string& out) {
    ++pos_;  // '&'
    if (lookingAt("#")) {
        ++pos_;
        bool hex = lookingAt("x");
        if (hex) ++pos_;
        uint32_t code = 0;
        std::size_t digits = 0;
        // Takes up to nine digits so that the ninth can be noticed. Eight hexadecimal digits fill
        // 32 bits exactly; a ninth could wrap round to a plain character, and the check on the
        // count refuses it.
        for (; !atEnd() && digits <= 8; ++pos_, ++digits) {
            char c = doc_[pos_];
            int digit = hex ? util::hexDigitValue(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (digit < 0) break;
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        }
        if (digits == 0 || digits > 8 || atEnd() || doc_[pos_] != ';' || !isPlainCodePoint(code)) return false;
        // Before it parses, the toolkit turns every reference of one or two hexadecimal digits
        // into a space, save those of tab, line feed and carriage return.
        if (hex && digits <= 2 && code != 0x9 && code != 0xA && code != 0xD) return false;
        ++pos_;
        text::appendUtf8(out, code);
        return true;
    }
    std::string_view entity;
    if (!name(entity) || atEnd() || doc_[pos_] != ';') return false;
    ++pos_;
    if (entity == "lt") {
        out += '<';
    } else if (entity == "gt") {
        out += '>';
    } else if (entity == "amp") {
        out += '&';
    } else if (entity == "apos") {
        out += '\'';
    } else if (entity == "quot") {
        out += '"';
    } else {
        return false;
    }
    return true;
}

// A quoted value, normalized as XML normalizes attribute values: each line end, tab or line
// feed becomes one space; references are replaced after that.
bool PacketParser::attributeValue(std::string& out) {
    if (atEnd() || (doc_[pos_] != '"' && doc_[pos_] != '\'')) return false;
    char quote = doc_[pos_++];
    while (!atEnd()) {
        char c = doc_[pos_];
        if (c == quote) {
            ++pos_;
            return true;
        }
        if (c == '<') return false;
        if (c == '&') {
            // What a reference yields skips the normalization below: &#10; stays a line feed,
            // where a line feed written as such becomes a space.
            if (!reference(out)) return false;
            continue;
        }
        ++pos_;
        // A carriage return and line feed together are one line end, so they give one space, not
        // two.
        if (c == '\r' && !atEnd() && doc_[pos_] == '\n') ++pos_;
        out += (c == '\r' || c == '\n' || c == '\t') ? ' ' : c;
    }
    return false;
}

bool PacketParser::equals() {
    skipSpace();
    if (atEnd() || doc_[pos_] != '=') return false;
    ++pos_;
    skipSpace();
    return true;
}

// version="1.0", then optionally encoding UTF-8 and standalone, in that order.
bool PacketParser::xmlDeclaration() {
    pos_ += 5;
    constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
    std::size_t next = 0;
    while (true) {
        bool spaced = skipSpace();
        if (lookingAt("?>")) {
            pos_ += 2;
            return next > 0;
        }
        std::string_view key;
        // Declared inside the loop because attributeValue appends; a value kept from the round
        // before would spoil the comparison.
        std::string value;
        if (!spaced || !name(key) || !equals() || !attributeValue(value)) return false;
        // The search starts after the last key accepted, so a repeated or misplaced key is not
        // found. After version, next is 1: standalone gives k = 2 and next = 3, and an encoding
        // after that runs off the end and fails.
        std::size_t k = next;
        while (k < std::size(kKeys) && kKeys[k] != key) ++k;
        if (k == std::size(kKeys) || (next == 0 && k != 0)) return false;
        bool good = k == 0   ? value == "1.0"
                    : k == 1 ? (value == "UTF-8" || value == "utf-8")
                             : (value == "yes" || value == "no");
        if (!good) return false;
        next = k + 1;
    }
}

bool PacketParser::comment() {
    pos_ += 4;
    // XML allows no double hyphen within a comment, so the first one must belong to the closing
    // mark. A comment that ends in three hyphens fails for the same reason.
    std::size_t dashes = doc_.find("--", pos_);
    if (dashes == std::string_view::npos || !doc_.substr(dashes).starts_with("-->")) return false;
    pos_ = dashes + 3;
    return true;
}

bool PacketParser::processingInstruction() {
    pos_ += 2;
    std::string_view target;
    if (!name(target)) return false;
    // Setting bit 0x20 makes an ASCII letter lower case, so the reserved target is caught in any
    // mix of cases.
    if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l') {
        return false;
    }
    if (lookingAt("?>")) {
        pos_ += 2;
        return true;
    }
    if (!skipSpace()) return false;
    std::size_t end = doc_.find("?>", pos_);
    if (end == std::string_view::npos) return false;
    pos_ = end + 2;
    return true;
}

std::optional<std::string_view> PacketParser::resolve(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNamespace;
    // Searched from the back so that an inner declaration hides an outer one of the same prefix.
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->prefix == prefix) return it->uri;
    }
    return std::nullopt;
}

// Takes the element's namespace declarations into scope and resolves its attributes.
bool PacketParser::bind(std::vector<RawAttribute>& raw, Element& element, std::size_t mark) {
    for (RawAttribute& a : raw) {
        if (!isDeclaration(a)) continue;
        // The default namespace is bound as the empty prefix, which names no element here.
        std::string_view prefix = a.prefix.empty() ? std::string_view() : a.local;
        if (prefix == "xml" || prefix == "xmlns" || a.value.empty() || a.value == kXmlNamespace ||
            a.value == kXmlnsNamespace || a.value == kOldDublinCore) {
            return false;
        }
        // Only this element's own declarations are compared: declaring a prefix twice in one tag
        // is an error, while hiding an outer one is allowed.
        for (std::size_t i = mark; i < bindings_.size(); ++i) {
            if (bindings_[i].prefix == prefix) return false;
        }
        if (bindings_.size() >= kMaxBindings) return false;
        uris_.push_back(std::move(a.value));
        // The view must be taken from the stored string, after the move, and not from the raw
        // attribute, which goes away with the tag.
        bindings_.push_back({prefix, uris_.back()});
        element.declaresNamespaces = true;
    }
    for (RawAttribute& a : raw) {
        if (isDeclaration(a)) continue;
        // An attribute without prefix is in no namespace, whatever the default one.
        std::optional<std::string_view> uri = a.prefix.empty() ? std::string_view() : resolve(a.prefix);
        if (!uri) return false;
        // Compares resolved names, so a:x and b:x collide when both prefixes stand for one URI.
        // The cap on attributes keeps this nested search short.
        for (const Attribute& earlier : element.attributes) {
            if (earlier.uri == *uri && earlier.local == a.local) return false;
        }
        element.attributes.push_back({*uri, a.local, std::move(a.value)});
    }
    return true;
}

// Reads one element with all its content, calling itself for children. The element joins the list
// before its children do, so the list is in document order and the document element has index 0.
bool PacketParser::element(std::size_t parent, int depth) {
    if (depth >= kMaxDepth || elements_.size() >= kMaxElements) return false;
    ++pos_;  // '<'
    std::string_view prefix;
    std::string_view local;
    if (!qualifiedName(prefix, local)) return false;
    std::vector<RawAttribute> raw;
    bool empty = false;
    while (true) {
        // Space is required before each attribute but not before the closing bracket, so the
        // result is kept and tested only once an attribute is expected.
        bool spaced = skipSpace();
        if (lookingAt("/>")) {
            pos_ += 2;
            empty = true;
            break;
        }
        if (lookingAt(">")) {
            ++pos_;
            break;
        }
        RawAttribute a;
        if (!spaced || raw.size() >= kMaxAttributes || !qualifiedName(a.prefix, a.local) || !equals() ||
            !attributeValue(a.value)) {
            return false;
        }
        raw.push_back(std::move(a));
    }

    std::size_t mark = bindings_.size();
    Element e;
    if (!bind(raw, e, mark)) return false;
    // An element without a prefix is refused even under a default namespace, so the empty prefix
    // is never looked up.
    std::optional<std::string_view> uri = prefix.empty() ? std::nullopt : resolve(prefix);
    if (!uri) return false;
    e.uri = *uri;
    e.local = local;
    std::size_t index = elements_.size();
    // From here on the element is reached by index each time; a reference to it could dangle once
    // a child is added.
    elements_.push_back(std::move(e));
    if (parent != kNoParent) elements_[parent].children.push_back(index);

    while (!empty) {
        if (atEnd()) return false;
        char c = doc_[pos_];
        if (c == '<') {
            if (lookingAt("</")) {
                pos_ += 2;
                std::string_view endPrefix;
                std::string_view endLocal;
                // The end tag must repeat the prefix as written; another prefix for the same URI
                // does not match.
                if (!qualifiedName(endPrefix, endLocal) || endPrefix != prefix || endLocal != local) return false;
                skipSpace();
                if (!lookingAt(">")) return false;
                ++pos_;
                break;
            }
            // This is where comments, CDATA sections and processing instructions inside the
            // document element are refused.
            if (lookingAt("<!") || lookingAt("<?") || !element(index, depth + 1)) return false;
        } else if (c == '&') {
            if (!reference(elements_[index].text)) return false;
        } else {
            // XML forbids this sequence in character data.
            if (c == ']' && lookingAt("]]>")) return false;
            ++pos_;
            if (c == '\r' && !atEnd() && doc_[pos_] == '\n') ++pos_;
            // Line ends become a single line feed here, unlike in attribute values, where they
            // become a space.
            elements_[index].text += c == '\r' ? '\n' : c;
        }
    }
    // Ends the scope of this element's declarations. A failed return skips this, which does no
    // harm as the parse is over.
    bindings_.resize(mark);
    return true;
}

// The RDF forms that packets use, walked as the toolkit walks them; any form the toolkit would
// refuse (and so fail the whole packet on) or that this walk does not know makes it unsure.
class RdfWalker {
public:
    RdfWalker(const std::vector<Element>& elements, std::string_view ns, std::string_view name)
        : elements_(elements), ns_(ns), name_(name) {}

    // "" when the property is absent; nullopt when unsure.
    std::optional<std::string> value();

private:
    using Names = std::set<std::pair<std::string_view, std::string_view>>;

    static bool is(const Element& e, std::string_view uri, std::string_view local) {
        return e.uri == uri && e.local == local;
    }
    // An empty URI is an attribute without a prefix, which names no property.
    static bool isPropertyNamespace(std::string_view uri) {
        return !uri.empty() && uri != kRdfNamespace && uri != kXmlNamespace && uri != kMetaNamespace;
    }
    const Element& child(const Element& e, std::size_t i) const { return elements_[e.children[i]]; }

    bool topDescription(const Element& description);
    // siblings holds the names already used in the same structure, and a repeat makes the walk
    // unsure. topLevel tells the packet's own properties from the fields of a structure.
    bool property(const Element& p, Names& siblings, bool topLevel);
    bool propertyValue(const Element& p);
    bool node(const Element& n);

    const std::vector<Element>& elements_;
    std::string_view ns_;
    std::string_view name_;
    std::optional<std::string> found_;
    std::optional<std::string_view> about_;
    // One set for all top-level descriptions, as they describe one subject: a property given in
    // two of them is a duplicate.
    Names topLevel_;
};

// The walk goes on to the end after the property is found, since a form further on could still
// make the toolkit refuse the packet. A property that is present but empty also gives "".
std::optional<std::string> RdfWalker::value() {
    if (elements_.empty()) return std::nullopt;
    const Element* rdf = &elements_[0];
    if (is(*rdf, kMetaNamespace, "xmpmeta")) {
        for (const Attribute& a : rdf->attributes) {
            if (!(a.uri == kMetaNamespace && a.local == "xmptk")) return std::nullopt;
        }
        if (!isBlank(rdf->text) || rdf->children.size() != 1) return std::nullopt;
        rdf = &child(*rdf, 0);
    }
    if (!is(*rdf, kRdfNamespace, "RDF") || !rdf->attributes.empty() || !isBlank(rdf->text)) return std::nullopt;
    for (std::size_t i = 0; i < rdf->children.size(); ++i) {
        const Element& description = child(*rdf, i);
        if (!is(description, kRdfNamespace, "Description") || !topDescription(description)) return std::nullopt;
    }
    return found_.value_or(std::string());
}

bool RdfWalker::topDescription(const Element& description) {
    bool aboutSeen = false;
    for (const Attribute& a : description.attributes) {
        // Old writers left rdf:about without its prefix; the toolkit takes it as rdf:about.
        if (a.uri == kRdfNamespace || (a.uri.empty() && a.local == "about")) {
            // The toolkit refuses descriptions of different subjects.
            if (a.local != "about" || aboutSeen || (about_ && *about_ != a.value)) return false;
            aboutSeen = true;
            about_ = a.value;
            continue;
        }
        // Attributes and child elements share the set, so a property written both ways is refused
        // as a duplicate.
        if (!isPropertyNamespace(a.uri) || !topLevel_.insert({a.uri, a.local}).second) return false;
        if (a.uri == ns_ && a.local == name_) found_ = a.value;
    }
    if (!isBlank(description.text)) return false;
    for (std::size_t i = 0; i < description.children.size(); ++i) {
        if (!property(child(description, i), topLevel_, true)) return false;
    }
    return true;
}

bool RdfWalker::property(const Element& p, Names& siblings, bool topLevel) {
    // rdf:li, rdf:value and the other RDF names are no property here.
    if (!isPropertyNamespace(p.uri) || !siblings.insert({p.uri, p.local}).second) return false;
    // Only a top-level property counts; a field of the same name inside a structure is checked
    // like any other.
    if (topLevel && p.uri == ns_ && p.local == name_) {
        // Attributes of any kind, xml:lang included, make the answer unsure. The text is then
        // taken as it stands, with its spaces.
        if (p.declaresNamespaces || !p.attributes.empty() || !p.children.empty()) return false;
        found_ = p.text;
        return true;
    }
    return propertyValue(p);
}

// Checks the form of a value without keeping it. The loop sorts the attributes, and the cases
// after it decide which of them may go with children, with text or with an empty element.
bool RdfWalker::propertyValue(const Element& p) {
    bool lang = false;
    bool resource = false;
    bool parseTypeResource = false;
    for (const Attribute& a : p.attributes) {
        if (a.uri == kXmlNamespace && a.local == "lang") {
            lang = true;
        } else if (a.uri == kRdfNamespace && a.local == "parseType" && a.value == "Resource") {
            parseTypeResource = true;
        } else if (a.uri == kRdfNamespace && a.local == "resource") {
            resource = true;
        } else if (!isPropertyNamespace(a.uri)) {
            return false;
        }
    }
    if (parseTypeResource) {
        // parseType must be the only attribute; the children are then the fields of a structure,
        // with names of their own to keep unique.
        if (p.attributes.size() != 1 || !isBlank(p.text)) return false;
        Names fields;
        for (std::size_t i = 0; i < p.children.size(); ++i) {
            if (!property(child(p, i), fields, false)) return false;
        }
        return true;
    }
    if (!p.children.empty()) {
        // Without parseType, child elements mean exactly one node, an array or a description, with
        // no attributes on the property and no text beside it.
        return p.attributes.empty() && isBlank(p.text) && p.children.size() == 1 && node(child(p, 0));
    }
    // Text allows one attribute at most, xml:lang. Any other attribute makes the count differ from
    // the one expected: one property attribute without lang gives 1 against 0.
    if (!p.text.empty()) return p.attributes.size() == (lang ? 1u : 0u);
    // An empty element: an empty value (in a language, say), a URI, or a structure of property
    // attributes.
    if (lang || resource) return p.attributes.size() == 1;
    return true;
}

bool RdfWalker::node(const Element& n) {
    if (n.uri != kRdfNamespace) return false;
    if (n.local == "Bag" || n.local == "Seq" || n.local == "Alt") {
        if (!n.attributes.empty() || !isBlank(n.text)) return false;
        for (std::size_t i = 0; i < n.children.size(); ++i) {
            const Element& item = child(n, i);
            // Items go straight to propertyValue: property would refuse the rdf namespace, and
            // repeated li names are normal in an array.
            if (!is(item, kRdfNamespace, "li") || !propertyValue(item)) return false;
        }
        return true;
    }
    if (n.local != "Description" || !isBlank(n.text)) return false;
    Names fields;
    for (const Attribute& a : n.attributes) {
        if (!isPropertyNamespace(a.uri)) return false;
        // The result can be ignored because the parser has refused duplicate attributes already.
        // The names are kept so that a child element repeating one fails.
        fields.insert({a.uri, a.local});
    }
    for (std::size_t i = 0; i < n.children.size(); ++i) {
        if (!property(child(n, i), fields, false)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> SimplePropertyReader::read(std::string_view packet) const {
    // The size is tested first, so an oversized packet costs no scan.
    if (packet.size() > kMaxBytes || !isSafeToParse(packet)) return std::nullopt;
    // What the toolkit is given, too.
    std::string_view document = withoutTrailingPadding(packet);
    if (hasDoubtfulCharacters(document)) return std::nullopt;
    // The parser has to live until the walk is done, as the elements point into its strings.
    PacketParser parser(document);
    if (!parser.parse()) return std::nullopt;
    return RdfWalker(parser.elements(), ns_, name_).value();
}

}  // namespace kq::pdf::xmp

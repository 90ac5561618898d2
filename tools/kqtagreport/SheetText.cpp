/*
 * Rewrites text so that a workbook's string cell reads back as the same characters, tells whether
 * a text needs that, and counts code points. Rewriting and testing both rely on escapeAt, so they
 * agree on which underscores matter. Invalid UTF-8 is repaired by a round trip through UTF-16
 * before the escaping loop runs.
 */
#include "tools/kqtagreport/SheetText.h"

#include "common/TextConversion.h"

namespace kq::audit {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// "_xHHHH_" starting at `at`.
bool escapeAt(std::string_view text, std::size_t at) {
    // The length test comes first, since it keeps the reads up to at + 6 inside the text.
    if (text.size() - at < 7 || text[at] != '_' || text[at + 1] != 'x' || text[at + 6] != '_') return false;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        if (!isHex(text[i])) return false;
    }
    return true;
}

}  // namespace

std::string sheetText(std::string_view text) {
    std::string out;
    sheetText(text, out);
    return out;
}

void sheetText(std::string_view text, std::string& out) {
    std::string valid;
    if (!text::isValidUtf8(text)) {
        valid = text::utf16ToUtf8(text::utf8ToUtf16(text));
        text = valid;
    }
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only the underscore is consumed, so "_x0041_" becomes "_x005F_x0041_", and a closing
        // underscore that opens another sequence is still tested.
        if (c == '_' && escapeAt(text, i)) {
            out += "_x005F_";
        } else if (c == '\0') {
            out += "_x0000_";
        } else if (c == '\xEF' && i + 2 < text.size() && text[i + 1] == '\xBF' &&
                   (text[i + 2] == '\xBE' || text[i + 2] == '\xBF')) {
            out += text[i + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
            i += 2;
        } else {
            out += c;
        }
    }
}

bool isSheetText(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    for (std::size_t at = text.find('_'); at != std::string_view::npos; at = text.find('_', at + 1)) {
        if (escapeAt(text, at)) return false;
    }
    unsigned char high = 0;
    // The bytes are ORed together: a result below 0x80 means pure ASCII, which skips the UTF-8
    // checks.
    for (char c : text) high |= static_cast<unsigned char>(c);
    return high < 0x80 || (text::isValidUtf8(text) && text.find("\xEF\xBF\xBE") == std::string_view::npos &&
                           text.find("\xEF\xBF\xBF") == std::string_view::npos);
}

std::size_t shownWidth(std::string_view text) {
    std::size_t width = 0;
    for (char c : text) width += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return width;
}

}  // namespace kq::audit

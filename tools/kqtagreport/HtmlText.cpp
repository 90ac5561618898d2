/*
 * Turns raw bytes into HTML text, and JSON into text that can stand in a script element. The first
 * walks the input one UTF-8 sequence at a time, decodes it, then copies, escapes or names the
 * character; the second replaces single bytes. Both build a new string and keep no state.
 */
#include "tools/kqtagreport/HtmlText.h"

#include <cstdint>
#include <cstdio>

namespace kq::audit {

namespace {

// The length of the valid UTF-8 sequence at `at` and its code point, or 0 when it is not one.
std::size_t decodeOne(std::string_view bytes, std::size_t at, std::uint32_t& code) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    unsigned char first = byte(at);
    if (first < 0x80) {
        code = first;
        return 1;
    }
    // C0 and C1 could only start overlong forms, and F5 upward only codes past U+10FFFF, so no
    // length fits them.
    std::size_t length = first >= 0xC2 && first <= 0xDF   ? 2
                         : first >= 0xE0 && first <= 0xEF ? 3
                         : first >= 0xF0 && first <= 0xF4 ? 4
                                                          : 0;
    if (length == 0 || at + length > bytes.size()) return 0;
    // Keeps the payload bits of the lead byte. For E2 9F A8 the length is 3, so E2 & 0F gives 2,
    // and the two steps below make it 9F, then 27E8.
    code = first & (0xFF >> (length + 1));
    for (std::size_t i = 1; i < length; ++i) {
        unsigned char next = byte(at + i);
        if ((next & 0xC0) != 0x80) return 0;
        code = code << 6 | (next & 0x3F);
    }
    // E0 80 AF would decode to 2F, a second spelling of the slash.
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return 0;
    return length;
}

bool hidesOrReorders(std::uint32_t code) {
    return (code >= 0x200B && code <= 0x200F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0x061C || code == 0xFEFF || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string htmlText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + 16);
    for (std::size_t at = 0; at < bytes.size();) {
        std::uint32_t code = 0;
        std::size_t length = decodeOne(bytes, at, code);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            // One byte only, so that a character after a broken sequence is still escaped: E2 3C
            // gives U+FFFD, then the reference for the less-than sign.
            ++at;
            continue;
        }
        switch (code) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default:
                if (code < 0x20 || (code >= 0x7F && code < 0xA0) || hidesOrReorders(code)) {
                    char name[16];
                    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(code));
                    out += "\xE2\x9F\xA8";  // ⟨
                    out += name;
                    out += "\xE2\x9F\xA9";  // ⟩
                } else {
                    out.append(bytes.substr(at, length));
                }
        }
        at += length;
    }
    return out;
}

std::string scriptSafeJson(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so none is mistaken for one
    // of the three.
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

}  // namespace kq::audit

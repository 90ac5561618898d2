/*
 * Converts text between UTF-8, UTF-16 and Windows-1252, one code point at a time. UTF-8 input goes
 * through decodeUtf8, which also serves as the validity check, and the UTF-8 results are built by
 * appendUtf8. Bad input never stops a conversion: it turns into a replacement character, or '?' in
 * Windows-1252, so a caller who must know about loss asks isValidUtf8 or fitsWindows1252 first.
 */
#include "common/TextConversion.h"

#include <array>
#include <cstdint>

namespace kq::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at bytes[i], advancing i; invalid input yields U+FFFD and one byte.
char32_t decodeUtf8(std::string_view bytes, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    char32_t value = 0;
    // The smallest value that needs this length; anything below it is an overlong form.
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        // A stray continuation byte (0x80 to 0xBF) or a lead from 0xF8 up.
        ++i;
        return kReplacement;
    }
    // Keeps byte(i + k) below within the text. A cut-off E2 82 at the end gives two replacements,
    // one for each byte.
    if (i + length > bytes.size()) {
        ++i;
        return kReplacement;
    }
    for (int k = 1; k < length; ++k) {
        unsigned char next = byte(i + k);
        if ((next & 0xC0) != 0x80) {
            // Only the lead is passed over, so the byte that broke the sequence is decoded afresh:
            // E2 41 gives U+FFFD and then 'A'.
            ++i;
            return kReplacement;
        }
        value = (value << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values past the last code point, and
    // surrogates, which are not characters in UTF-8.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += length;
    return value;
}

// Windows-1252 bytes 0x80..0x9F; 0 marks the five undefined ones, which map to C1 controls.
constexpr std::array<char16_t, 32> kHighTable = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                                 0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

}  // namespace

// The branch sets the length, and each continuation byte carries six bits: U+20AC becomes E2 82
// AC. Surrogates are not caught here.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = decodeUtf8(utf8, i);
        if (c >= 0x10000) {
            // The remaining 20 bits are split into two tens: U+1F600 leaves 0xF600, giving D83D
            // and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t c = utf16[i];
        // A high surrogate counts only with a low one right after it; otherwise the next branch
        // replaces it alone and the following unit is read on its own.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = kReplacement;
        }
        appendUtf8(out, c);
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        // Packets and part names are mostly ASCII.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        // Kept because decodeUtf8 moves i, and the distance moved is what tells an error from a
        // real U+FFFD.
        std::size_t start = i;
        char32_t c = decodeUtf8(bytes, i);
        // A genuine U+FFFD takes three bytes; a one-byte advance to it marks an error.
        if (c == kReplacement && i - start == 1) return false;
    }
    return true;
}

std::string windows1252ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char b : bytes) {
        char32_t c = b;
        // Byte 0x80 becomes U+20AC, while 0x81 has a zero entry and stays U+0081.
        if (b >= 0x80 && b <= 0x9F && kHighTable[b - 0x80] != 0) c = kHighTable[b - 0x80];
        appendUtf8(out, c);
    }
    return out;
}

std::string utf8ToWindows1252(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = decodeUtf8(utf8, i);
        // These code points equal their byte. U+0080 to U+009F must go through the table, as most
        // of those bytes mean something else.
        if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
            out += static_cast<char>(c);
            continue;
        }
        char mapped = '?';
        for (std::size_t k = 0; k < kHighTable.size(); ++k) {
            // The second case reverses the undefined bytes: U+0081 returns to 0x81, but U+0080
            // finds no match and becomes '?', since byte 0x80 is taken by U+20AC.
            if ((kHighTable[k] != 0 && kHighTable[k] == c) || (kHighTable[k] == 0 && c == 0x80 + k)) {
                mapped = static_cast<char>(0x80 + k);
                break;
            }
        }
        out += mapped;
    }
    return out;
}

bool fitsWindows1252(std::string_view utf8) {
    // A character without a form comes back as '?' and so differs from the input, while a genuine
    // '?' survives the round trip.
    return isValidUtf8(utf8) && windows1252ToUtf8(utf8ToWindows1252(utf8)) == utf8;
}

}  // namespace kq::text

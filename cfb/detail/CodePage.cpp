/*
 * Picks a converter by code page number: UTF-16, UTF-8 and Windows-1252 go to the text helpers,
 * other numbers to the iconv wrappers. When the system does not know a page, both directions fall
 * back to Windows-1252 instead of reporting an error.
 */
#include "cfb/detail/CodePage.h"

#include "cfb/Types.h"
#include "cfb/detail/CodePageConverter.h"
#include "common/TextConversion.h"

namespace kq::cfb::detail {

std::string decodeCodePage(ByteView bytes, uint16_t codePage) {
    std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (codePage == kCodePageUnicode) {
        std::u16string units;
        // Stops before an incomplete pair, so 5 bytes give 2 units and the last byte is dropped.
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) units.push_back(static_cast<char16_t>(getU16(&bytes[i])));
        return text::utf16ToUtf8(units);
    }
    // One invalid sequence makes the whole text be read as Windows-1252.
    if (codePage == kCodePageUtf8) return text::isValidUtf8(raw) ? std::string(raw) : text::windows1252ToUtf8(raw);
    if (codePage == kCodePageWindows1252) return text::windows1252ToUtf8(raw);
    std::optional<std::string> decoded = fromCodePage(raw, codePage);
    return decoded ? *decoded : text::windows1252ToUtf8(raw);
}

Bytes encodeCodePage(std::string_view utf8, uint16_t codePage) {
    std::string encoded;
    if (codePage == kCodePageUnicode) {
        Bytes out;
        for (char16_t unit : text::utf8ToUtf16(utf8)) appendU16(out, unit);
        return out;
    }
    if (codePage == kCodePageUtf8) {
        encoded = std::string(utf8);
    } else if (codePage == kCodePageWindows1252) {
        encoded = text::utf8ToWindows1252(utf8);
    } else {
        std::optional<std::string> converted = toCodePage(utf8, codePage);
        encoded = converted ? *converted : text::utf8ToWindows1252(utf8);
    }
    return Bytes(encoded.begin(), encoded.end());
}

}  // namespace kq::cfb::detail

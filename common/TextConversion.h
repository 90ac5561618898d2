#pragma once

#include <string>
#include <string_view>

// Conversions at the edges: UTF-8 inside, UTF-16 for Xerces-C and Unicode property values,
// Windows-1252 for the "ANSI" code page.
namespace kq::text {

// Invalid sequences become U+FFFD.
std::u16string utf8ToUtf16(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);
bool isValidUtf8(std::string_view bytes);
// Appends the UTF-8 form of a code point that the caller has checked is one.
void appendUtf8(std::string& out, char32_t c);

std::string windows1252ToUtf8(std::string_view bytes);
// Characters without a Windows-1252 form become '?'.
std::string utf8ToWindows1252(std::string_view utf8);
// True when the text is valid UTF-8 and every character of it has a Windows-1252 form.
bool fitsWindows1252(std::string_view utf8);

}  // namespace kq::text

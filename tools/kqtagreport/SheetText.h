#pragma once

#include <string>
#include <string_view>

namespace kq::audit {

// Text as a workbook's string cell must hold it to be read back as the same characters.
// Invalid UTF-8 becomes U+FFFD. The workbook format writes a character XML cannot carry as
// "_xHHHH_" and readers decode every such sequence, so one that is in the text itself gets its
// "_" written as "_x005F_" (a file named "_x0041_.docx" would otherwise read as "A.docx"); NUL,
// U+FFFE and U+FFFF, which the library passes through, are written that way here. The other
// control characters are the library's to escape.
std::string sheetText(std::string_view text);
// The same into `out`, which keeps its storage from call to call.
void sheetText(std::string_view text, std::string& out);
// Whether sheetText would give the text back as it is, as it does for nearly every name: valid
// UTF-8 without NUL, U+FFFE, U+FFFF or an "_xHHHH_" of its own.
bool isSheetText(std::string_view text);

// How many characters wide the text shows, roughly: its code points.
std::size_t shownWidth(std::string_view text);

}  // namespace kq::audit

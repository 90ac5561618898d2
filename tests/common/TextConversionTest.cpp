/*
 * Checks the conversions between UTF-8, UTF-16 and Windows-1252 on fixed strings, including input
 * that is malformed or has no counterpart in the target.
 */
#include <gtest/gtest.h>

#include "common/TextConversion.h"

namespace kq::text {
namespace {

TEST(TextConversionTest, Utf8AndUtf16RoundTrip) {
    const std::string samples[] = {"", "plain", "Привет", "报告", "emoji \xF0\x9F\x98\x80"};
    for (const auto& s : samples) EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80").size(), 2u);
}

TEST(TextConversionTest, InvalidInputBecomesReplacementCharacters) {
    // The literal is split because a hex escape would take the letter b as another digit.
    EXPECT_EQ(utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");  // overlong
    EXPECT_EQ(utf8ToUtf16("\xE2\x82"), u"\uFFFD\uFFFD");  // truncated
    EXPECT_EQ(utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
    EXPECT_FALSE(isValidUtf8("a\xFF"));
    EXPECT_TRUE(isValidUtf8("\xEF\xBF\xBD ok"));
}

TEST(TextConversionTest, Windows1252BothWays) {
    EXPECT_EQ(windows1252ToUtf8("\x80 caf\xE9"), "\xE2\x82\xAC caf\xC3\xA9");
    EXPECT_EQ(utf8ToWindows1252("\xE2\x82\xAC caf\xC3\xA9"), "\x80 caf\xE9");
    EXPECT_EQ(utf8ToWindows1252("\xE6\x8A\xA5"), "?");
    // Windows-1252 assigns no character to these two bytes, yet they must survive the round trip.
    EXPECT_EQ(utf8ToWindows1252(windows1252ToUtf8("\x81\x8D")), "\x81\x8D");
}

}  // namespace
}  // namespace kq::text

/*
 * Pins down the text form of a PDF tag from both sides: which strings parse and into what fields,
 * and what text a filled tag gives. A table of strings runs through one parameterized test, where
 * a row without expected fields must be rejected and the others are compared field by field. The
 * remaining tests format a tag, parse huge numbers, or send formatted text back through the parser
 * to show which values survive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kqpdf/KQPDFTag.h"

namespace kq::pdf {
namespace {

struct ParsedTag {
    bool server;
    int32_t major, minor, build;
    int32_t level, amount;
    bool allowJPEG, allowResizing, deletePieceInfo;
    int64_t size;
};

struct TagTextCase {
    const char* text;
    std::optional<ParsedTag> expected;  // nullopt: the text is malformed
};

constexpr ParsedTag kZeroServer123 = {true, 1, 2, 3, 0, 0, false, false, false, 0};
// Build is 0 because the row that uses this has an x in its place.
constexpr ParsedTag kDesktop790 = {false, 7, 9, 0, 0, 0, false, false, false, 5};
// 0A: level 10; 1B 2C: amount 0x2C1B
constexpr ParsedTag kSettings0A1B2C = {false, 7, 9, 9, 10, 0x2C1B, false, false, false, 5};

class TagTextTest : public ::testing::TestWithParam<TagTextCase> {};

TEST_P(TagTextTest, ParsesOrRejects) {
    const TagTextCase& c = GetParam();
    KQPDFTag tag;
    bool parsed = tag.parseTagText(c.text);
    ASSERT_EQ(parsed, c.expected.has_value()) << c.text;
    if (!c.expected) return;
    const ParsedTag& e = *c.expected;
    EXPECT_EQ(tag.version.server, e.server);
    EXPECT_EQ(tag.version.major, e.major);
    EXPECT_EQ(tag.version.minor, e.minor);
    EXPECT_EQ(tag.version.build, e.build);
    EXPECT_EQ(tag.settings.level, e.level);
    EXPECT_EQ(tag.settings.amount, e.amount);
    EXPECT_EQ(tag.settings.allowJPEG, e.allowJPEG);
    EXPECT_EQ(tag.settings.allowResizing, e.allowResizing);
    EXPECT_EQ(tag.settings.deletePieceInfo, e.deletePieceInfo);
    EXPECT_EQ(tag.lastOptimizedSize, e.size);
}

// The settings field needs six hex digits, in either case. A seventh digit or a non-hex tail is
// ignored, while a whole fourth byte, as in 0A1B2C3D, is rejected. An empty size reads as 0, but
// one with a letter or a space in it is malformed.
INSTANTIATE_TEST_SUITE_P(
    Texts, TagTextTest,
    ::testing::Values(TagTextCase{"S1.2.3-000000-", kZeroServer123}, TagTextCase{"D7.9.9-000000-1-2", std::nullopt},
                      TagTextCase{"D7.9.9-000000", std::nullopt}, TagTextCase{"D7.9.x-000000-5", kDesktop790},
                      TagTextCase{"D7.9.-000000-5", std::nullopt}, TagTextCase{"D7..9-000000-5", std::nullopt},
                      TagTextCase{"D.7.9-000000-5", std::nullopt}, TagTextCase{"X7.9.9-000000-5", std::nullopt},
                      TagTextCase{"-000000-5", std::nullopt}, TagTextCase{"D7.9.9.1-000000-5", std::nullopt},
                      TagTextCase{"D7.9-000000-5", std::nullopt}, TagTextCase{"D7.9.9-0a1b2c-5", kSettings0A1B2C},
                      TagTextCase{"D7.9.9-0A1B2C-5", kSettings0A1B2C}, TagTextCase{"D7.9.9-0A1B2C9-5", kSettings0A1B2C},
                      TagTextCase{"D7.9.9-0A1B2CZZ-5", kSettings0A1B2C}, TagTextCase{"D7.9.9-0A1B2-5", std::nullopt},
                      TagTextCase{"D7.9.9-0A1B2C3D-5", std::nullopt}, TagTextCase{"D7.9.9--5", std::nullopt},
                      TagTextCase{"D7.9.9-0A1B2C-12a", std::nullopt}, TagTextCase{"D7.9.9-0A1B2C- 5", std::nullopt}));

TEST(TagTextFormat, MatchesTheDocumentedExample) {
    KQPDFTag tag;
    tag.version = {7, 9, 9, false};
    tag.settings = {5, 150, true, false, true};
    tag.lastOptimizedSize = 123456;
    // The 6 is piece info 4 plus JPEG 2, the 5 is the level, and 150 is 0x0096, written low byte
    // first as 9600.
    EXPECT_EQ(tag.tagText(), "D7.9.9-659600-123456");
}

TEST(TagTextFormat, KeepsOnlyTheStoredBitsOfLevelAndAmount) {
    KQPDFTag written;
    written.version = {7, 9, 9, true};
    // 17 is 0x11 and keeps its low four bits, 1; 70000 keeps its low sixteen, 70000 - 65536 =
    // 4464.
    written.settings = {17, 70000, false, true, false};
    KQPDFTag read;
    ASSERT_TRUE(read.parseTagText(written.tagText())) << written.tagText();
    EXPECT_EQ(read.settings.level, 1);
    EXPECT_EQ(read.settings.amount, 4464);
    EXPECT_TRUE(read.settings.allowResizing);
    EXPECT_TRUE(read.version.server);
}

TEST(TagTextFormat, NegativeNumbersMakeATagThatReadsAsMalformed) {
    KQPDFTag size;
    // The hyphen also separates the fields, so a number with a minus sign cannot be read back.
    size.lastOptimizedSize = -1;
    KQPDFTag version;
    version.version = {-7, 9, 9, false};
    KQPDFTag read;
    EXPECT_FALSE(read.parseTagText(size.tagText())) << size.tagText();
    EXPECT_FALSE(read.parseTagText(version.tagText())) << version.tagText();
}

TEST(TagTextFormat, HugeNumbersSaturate) {
    KQPDFTag tag;
    // Both numbers exceed their types and must clamp to the maximum, neither wrapping nor failing
    // the parse.
    ASSERT_TRUE(tag.parseTagText("D99999999999.0.1-000000-99999999999999999999999"));
    EXPECT_EQ(tag.version.major, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(tag.lastOptimizedSize, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace kq::pdf

/*
 * Pins down the stored forms of the tag values: packed bytes, a blob of records, hex text and
 * plain text. In the blob, each record is a type byte, a length byte and that many bytes of
 * payload; types 0, 1 and 2 are size, version and settings, and other types are carried along
 * unread. Most tests compare against literal bytes or strings as well as converting there and
 * back, so a change made to both directions at once still shows up.
 */
#include <gtest/gtest.h>

#include "filetag/TagEncoding.h"

namespace kq::filetag::tagcodec {
namespace {

using Settings = IFileTag::SettingsInfo;
using Version = IFileTag::VersionInfo;
using Size = IFileTag::LastOptimizedSize;

// Taking int lets the tests write literals such as 0xAA without a cast at each one; the conversion
// keeps the low 8 bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

// Values too large for their field lose their high bits. Quality has four bits, so 20 (binary
// 10100) becomes 4; width has sixteen, so 70000 becomes 70000 - 65536 = 4464.
TEST(SettingsBytesTest, OnlyTheStoredBitsSurvive) {
    Settings s{true, false, true, false, 20, 70000, 768, 150};
    auto encoded = encodeSettings(s);
    auto decoded = decodeSettings(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->jpegQuality, 4);
    EXPECT_EQ(decoded->targetWidth, 4464);
    EXPECT_EQ(decoded->targetHeight, 768);
    EXPECT_EQ(decoded->dpi, 150);
    EXPECT_TRUE(decoded->allowJPEG);
    EXPECT_TRUE(decoded->crop);
    EXPECT_FALSE(decoded->allowResizing);
    EXPECT_FALSE(decoded->flatten);
    // The high half holds the flags in declaration order, 1010 or A, and the low half holds the
    // quality, 4.
    EXPECT_EQ(encoded[0], 0xA4);
    // Settings take exactly 7 bytes: one for flags and quality, then two each for width, height
    // and dpi. One byte fewer or more is refused.
    EXPECT_FALSE(decodeSettings(bytes({1, 2, 3, 4, 5, 6})));
    EXPECT_FALSE(decodeSettings(bytes({1, 2, 3, 4, 5, 6, 7, 8})));
}

TEST(VersionBytesTest, FourBitsPerNumber) {
    auto v = decodeVersion(encodeVersion({12, 3, 4, false}));
    EXPECT_EQ(*v, (Version{12, 3, 4, false}));
    // 17 needs five bits, so only its low four remain and it comes back as 1.
    EXPECT_EQ(*decodeVersion(encodeVersion({17, 3, 4, true})), (Version{1, 3, 4, true}));
    // The four halves are 7, 0, 5 and 2. The last one is the flag, and 2 reads as true just like
    // the 1 used further down.
    EXPECT_EQ(*decodeVersion(bytes({0x70, 0x52})), (Version{7, 0, 5, true}));
}

// The low byte comes first, so 0x0102030405060708 starts with 08 and ends with 01.
TEST(SizeBytesTest, LittleEndianTwosComplement) {
    EXPECT_EQ(decodeSize(encodeSize({-2}))->size, -2);
    auto encoded = encodeSize({0x0102030405060708});
    EXPECT_EQ(encoded[0], 0x08);
    EXPECT_EQ(encoded[7], 0x01);
}

TEST(TagBlobTest, ReadingKeepsUnknownRecordsAndStopsAtTruncation) {
    // Type 0, length 8, then 0x2710 in little-endian order, which is 10000.
    Bytes sizeRecord = bytes({0, 8, 0x10, 0x27, 0, 0, 0, 0, 0, 0});
    Bytes withStray = sizeRecord;
    // A single byte can't hold both a type and a length, so it ends the reading without spoiling
    // what came before.
    withStray.push_back(0x55);
    TagBlob stray = readTagBlob(withStray);
    ASSERT_TRUE(stray.size);
    EXPECT_EQ(stray.size->size, 10000);
    EXPECT_TRUE(stray.kept.empty());

    Bytes overlong = sizeRecord;
    // The header announces 200 bytes but 10 follow. The record is not kept, not even in part, and
    // the size read before it stays.
    Bytes tail = bytes({7, 200, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    overlong.insert(overlong.end(), tail.begin(), tail.end());
    TagBlob cut = readTagBlob(overlong);
    EXPECT_TRUE(cut.size);
    EXPECT_TRUE(cut.kept.empty());

    // Wrong lengths drop the record; a later record replaces an earlier one.
    TagBlob mixed =
        readTagBlob(bytes({1, 3, 0x70, 0x50, 0, 2, 6, 1, 2, 3, 4, 5, 6, 1, 2, 0x12, 0x30, 1, 2, 0x70, 0x51}));
    // In the input, a version of length 3 and settings of length 6 are dropped; then version 1.2.3
    // is read and replaced by 7.0.5 with the flag set. Dropped records of a known type don't end
    // up in kept, or they would be written back.
    ASSERT_TRUE(mixed.version);
    EXPECT_EQ(*mixed.version, (Version{7, 0, 5, true}));
    EXPECT_FALSE(mixed.settings);
    EXPECT_TRUE(mixed.kept.empty());
}

TEST(TagBlobTest, WritingPutsKnownRecordsFirstAndKeepsTheRest) {
    // The unknown record of type 7 comes first in the input, so its place at the end of the output
    // shows that the order is set by the writer.
    TagBlob blob = readTagBlob(bytes({7, 3, 0xAA, 0xBB, 0xCC, 1, 2, 0x12, 0x30}));
    ASSERT_EQ(blob.kept.size(), 1u);
    blob.version = Version{7, 9, 9, false};
    blob.size = Size{5};
    Bytes written = writeTagBlob(blob);
    // Size 5 takes 8 bytes, version 7.9.9 without the flag packs to 79 90, and the unknown record
    // follows unchanged.
    EXPECT_EQ(written, bytes({0, 8, 5, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0x79, 0x90, 7, 3, 0xAA, 0xBB, 0xCC}));
    EXPECT_TRUE(writeTagBlob(TagBlob{}).empty());

    blob.settings = Settings{true, true, true, true, 15, 1, 2, 3};
    // Each record has a two-byte header, so the payloads of 8, 2, 7 and 3 bytes make 10, 4, 9 and
    // 5.
    EXPECT_EQ(writeTagBlob(blob).size(), 10u + 4u + 9u + 5u);
    TagBlob again = readTagBlob(writeTagBlob(blob));
    EXPECT_EQ(*again.settings, *blob.settings);
    EXPECT_EQ(again.kept, blob.kept);
}

// Reading takes either case but fails as a whole: an odd number of digits or one wrong character
// gives no bytes, even if valid pairs came first. An empty result therefore doesn't tell bad text
// from empty text.
TEST(BlobHexTest, LowerCaseTextAndStrictReading) {
    Bytes blob = bytes({0x00, 0xAB, 0x7F, 0x10});
    EXPECT_EQ(blobToHex(blob), "00ab7f10");
    EXPECT_EQ(blobFromHex("00ab7f10"), blob);
    EXPECT_EQ(blobFromHex("00AB7F10"), blob);
    EXPECT_TRUE(blobFromHex("00a").empty());
    EXPECT_TRUE(blobFromHex("000g").empty());
    EXPECT_TRUE(blobFromHex("").empty());
}

TEST(SettingsHexTest, ReadsUpToTheFirstNonDigit) {
    const Settings expected{true, false, true, false, 8, 1024, 768, 150};
    // A8 is flags 1010 and quality 8; 1024 is 0x0400 and gives 0004, 768 is 0x0300 and gives 0003,
    // 150 is 0x96 and gives 9600.
    EXPECT_EQ(settingsToHex(expected), "A8000400039600");
    // Seven whole bytes must come before the first non-digit. What follows is ignored, and so is a
    // fifteenth digit, which makes no full byte.
    for (const char* text : {"A8000400039600", "a8000400039600", "A8000400039600ZZ", "A80004000396001"}) {
        auto s = settingsFromHex(text);
        ASSERT_TRUE(s) << text;
        EXPECT_EQ(*s, expected) << text;
    }
    // These give six bytes, none, eight, and none again because the first character is already not
    // a digit.
    for (const char* text : {"A80004000396", "", "A800040003960011", "ZA8000400039600"}) {
        EXPECT_FALSE(settingsFromHex(text)) << text;
    }
}

// The text is a capital S or D followed by three numbers between dots. Other characters inside a
// number are skipped, so 5b1 reads as 51, but a part without digits or a fourth part fails. A
// number too large for int stops at the largest int.
TEST(VersionTextTest, Table) {
    struct Case {
        const char* text;
        std::optional<Version> expected;
    };
    const Case cases[] = {
        {"S7.0.5", Version{7, 0, 5, true}},
        {"D7.0.5", Version{7, 0, 5, false}},
        {"D12.34.567", Version{12, 34, 567, false}},
        {"D7.x0.5", Version{7, 0, 5, false}},
        {"D7.0.5b1", Version{7, 0, 51, false}},
        {"D99999999999.0.5", Version{2147483647, 0, 5, false}},
        {"d7.0.5", std::nullopt},
        {"D7..5", std::nullopt},
        {"D.7.0.5", std::nullopt},
        {"D7.0.5.", std::nullopt},
        {"D7.0", std::nullopt},
        {"D7.0.5.1", std::nullopt},
        {"", std::nullopt},
        {"X7.0.5", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(versionFromText(c.text), c.expected) << c.text;
    EXPECT_EQ(versionToText({7, 9, 9, false}), "D7.9.9");
    // Text keeps numbers that the byte form would cut, such as 17 and 40.
    EXPECT_EQ(versionToText({17, 3, 40, true}), "S17.3.40");
}

// Empty text counts as zero and too large a number stops at INT64_MAX, while any character that is
// not a digit, a sign or trailing blank included, refuses the text.
TEST(SizeTextTest, Table) {
    struct Case {
        const char* text;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {"123", 123},
        {"", 0},
        {"99999999999999999999999", INT64_MAX},
        {"-5", std::nullopt},
        {"12 ", std::nullopt},
        {"1e3", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = sizeFromText(c.text);
        EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        // The values are compared only if both exist; the check above has already reported a
        // mismatch in presence.
        if (got && c.expected) {
            EXPECT_EQ(got->size, *c.expected) << c.text;
        }
    }
    EXPECT_EQ(sizeToText({-42}), "-42");
    EXPECT_EQ(sizeToText({1234567890123}), "1234567890123");
}

}  // namespace
}  // namespace kq::filetag::tagcodec

// The pieces under the join and the page, fed in-memory text.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "tools/kqtagreport/FlatJson.h"
#include "tools/kqtagreport/HtmlText.h"
#include "tools/kqtagreport/PartError.h"
#include "tools/kqtagreport/PartMerger.h"
#include "tools/kqtagreport/Sha256.h"

namespace kq::audit {
namespace {

// Paths are compared one name at a time, so a directory's contents come before a longer sibling
// name. In plain byte order "t/a.pdf" would precede "t/a/b.pdf", since '.' is 0x2E and '/' is
// 0x2F; here "a" meets "a.pdf" and, being its prefix, goes first. The same holds against '-' and
// the space, both below '/'. The pair with 0x7F and 0xC3 needs the bytes compared as unsigned.
TEST(WalkOrderTest, ComparesNameByNameAsBytes) {
    // Each pair in walk order.
    std::vector<std::pair<std::string, std::string>> before = {
        {"t/a/b.pdf", "t/a.pdf"}, {"t/a/z/z.pdf", "t/a-b/x.pdf"},   {"t/A.pdf", "t/a.pdf"},
        {"t/a.pdf", "t/a.pdfx"},  {"t/\x7f.pdf", "t/\xc3\xa9.pdf"}, {"t/a/x.pdf", "t/a b/x.pdf"},
    };
    for (const auto& [a, b] : before) {
        EXPECT_LT(compareWalkOrder(a, b), 0) << a << " < " << b;
        EXPECT_GT(compareWalkOrder(b, a), 0) << b << " > " << a;
    }
    EXPECT_EQ(compareWalkOrder("t/x", "t/x"), 0);
}

// A path belongs to an operand when it equals it or continues it past a slash. "topper/a.pdf"
// shares only the letters of "top". A slash that ends the operand is itself the boundary, so "/"
// owns "/x.pdf", but "top" is not under "top/".
TEST(WalkOrderTest, OperandsOwnThePathsTheirWalkSpells) {
    EXPECT_TRUE(underOperand("top/a.pdf", "top"));
    EXPECT_TRUE(underOperand("top/a.pdf", "top/"));
    EXPECT_TRUE(underOperand("top/a.pdf", "top/a.pdf"));
    EXPECT_TRUE(underOperand("/x.pdf", "/"));
    EXPECT_FALSE(underOperand("topper/a.pdf", "top"));
    EXPECT_FALSE(underOperand("top", "top/"));
    EXPECT_FALSE(underOperand("to", "top"));
}

// nlohmann::json is the reference: each line goes through both parsers and the fields are matched
// by key, so the expected values need not be written out by hand.
TEST(FlatJsonTest, ReadsWhatAGeneralParserReads) {
    const std::vector<std::string> lines = {
        R"({"path":"a\"b\\c\/d\n\t\r\b\f","kind":"pdf","optimized":true,"current_size":123,"n":-4,"f":1.5e3})",
        R"({"path":"\u00e9\u20ac\ud83d\ude00","errors":["version","dpi"],"x":null,"y":false})",
        R"( { "path" : "spaced" , "list" : [ ] } )",
        "{\"path\":\"raw \xC3\xA9 \xEF\xBF\xBD\"}",
        R"({})",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        FlatJsonParser parser;
        ASSERT_TRUE(parser.parse(line));
        nlohmann::json general = nlohmann::json::parse(line);
        ASSERT_EQ(parser.count(), general.size());
        for (std::size_t i = 0; i < parser.count(); ++i) {
            const JsonField& field = parser[i];
            const nlohmann::json& value = general[std::string(field.key)];
            switch (field.type) {
                case JsonField::Type::kString: EXPECT_EQ(field.text, value.get<std::string>()); break;
                case JsonField::Type::kInteger: EXPECT_EQ(field.integer, value.get<std::int64_t>()); break;
                // 1.5e3 equals 1500 but is written as a float, so it must not come back as
                // kInteger.
                case JsonField::Type::kOtherNumber: EXPECT_TRUE(value.is_number_float()); break;
                case JsonField::Type::kTrue: EXPECT_EQ(value, true); break;
                case JsonField::Type::kFalse: EXPECT_EQ(value, false); break;
                case JsonField::Type::kNull: EXPECT_TRUE(value.is_null()); break;
                case JsonField::Type::kArray: EXPECT_EQ(field.arrayLength, value.size()); break;
            }
        }
    }
}

TEST(FlatJsonTest, RefusesWhatIsNoFlatObject) {
    // Some of these are valid JSON but not flat: an object in the object, an array in an array. A
    // key with an escape in it is refused too, though values may hold escapes. The tab is a raw
    // byte, which JSON forbids inside a string.
    for (const char* line : {"", "[]", "{", R"({"a":1,})", R"({"a":1} x)", R"({"a":{"b":1}})", R"({"a":[[1]]})",
                             R"({"a":"x)", "{\"a\":\"tab\there\"}", R"({"a":"\x"})", R"({"a":tru})", R"({"a":-})",
                             R"({"a\"b":1})", R"({"a":1 "b":2})", "{\"a\":\"\\u12\"}"}) {
        FlatJsonParser parser;
        EXPECT_FALSE(parser.parse(line)) << line;
    }
}

TEST(FlatJsonTest, DecodesBase64AndRefusesDamage) {
    std::string bytes;
    ASSERT_TRUE(decodeBase64("bm90LXV0Zjgt//4=", bytes));
    EXPECT_EQ(bytes, "not-utf8-\xFF\xFE");
    // The string still holds the first result, so getting "a" alone also shows that decoding
    // replaces it rather than appending.
    ASSERT_TRUE(decodeBase64("YQ==", bytes));
    EXPECT_EQ(bytes, "a");
    // In turn: a length that is no multiple of 4, a single digit whose 6 bits cannot fill a byte,
    // a character outside the alphabet, and padding in front of data.
    for (const char* bad : {"YQ=", "Y===", "YQ!=", "=YQ="}) EXPECT_FALSE(decodeBase64(bad, bytes)) << bad;
}

TEST(HtmlTextTest, EveryCharacterThatCouldBeMarkupOrHideTextIsShownAsText) {
    // Control and invisible characters become their code point in U+27E8 and U+27E9 brackets.
    // Damaged UTF-8 gives one U+FFFD for 0xFF, one for the 0xC3 with no continuation byte (the "("
    // after it is kept), and three for ED A0 80, an encoded surrogate. The second expected text is
    // split into several literals because a hex escape swallows any hex digits after it, and "b"
    // and "c" are such digits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;"},
        {"a\nb\tc\x7f",
         "a\xE2\x9F\xA8U+000A\xE2\x9F\xA9"
         "b\xE2\x9F\xA8U+0009\xE2\x9F\xA9"
         "c\xE2\x9F\xA8U+007F\xE2\x9F\xA9"},
        {"x\xE2\x80\xAEy\xE2\x80\x8Bz", "x\xE2\x9F\xA8U+202E\xE2\x9F\xA9y\xE2\x9F\xA8U+200B\xE2\x9F\xA9z"},
        {"bad\xFF\xC3(\xED\xA0\x80", "bad\xEF\xBF\xBD\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
    };
    for (const auto& [input, shown] : cases) EXPECT_EQ(htmlText(input), shown);
    EXPECT_EQ(scriptSafeJson(R"({"a":"</script><!--&"})"), R"({"a":"\u003c/script\u003e\u003c!--\u0026"})");
}

TEST(Sha256Test, KnownAnswers) {
    auto hex = [](const std::array<std::uint8_t, 32>& digest) {
        std::string text;
        for (std::uint8_t byte : digest) {
            text += "0123456789abcdef"[byte >> 4];
            text += "0123456789abcdef"[byte & 15];
        }
        return text;
    };
    EXPECT_EQ(hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes plus the 0x80 byte and the 8-byte length make 65, one more than a block
    // holds, so the padding spills into a second block.
    EXPECT_EQ(hex(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1000000 is 15625 blocks of 64 exactly, so the padding takes a block of its own.
    EXPECT_EQ(hex(sha256(std::string(1000000, 'a'))),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// What reading `text` as a part gives: "rows N" when it reads to the end, else the PartError.
std::string readPart(const std::string& text) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    // The reader gets the descriptor, not the FILE, so bytes still in the stdio buffer would be
    // invisible to it without the flush.
    if (!file || std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0)
        return "no temporary file";
    // The descriptor shares its offset with the FILE and stands at the end after the write;
    // without this the part would read as empty.
    std::rewind(file.get());
    try {
        std::vector<std::unique_ptr<PartReader>> parts;
        // The FILE is declared outside the try block, so the descriptor stays open until the
        // reader and the merger are gone.
        parts.push_back(std::make_unique<PartReader>("part", ::fileno(file.get())));
        PartMerger merger(std::move(parts));
        std::uint64_t rows = 0;
        while (merger.next() != nullptr) ++rows;
        return "rows " + std::to_string(rows);
    } catch (const PartError& error) {
        return error.message();
    }
}

// Every number in a part's records is taken only when it is a whole number that fits: one
// beyond 2^64-1, below 0 or with a fraction is a damaged record, never converted.
TEST(PartNumbersTest, EveryCountIsAWholeNumberThatFits) {
    // Both arguments are pasted in as raw JSON: `shard` is empty or starts with a comma, and
    // `filesSeen` may be something other than a number, such as "true".
    auto part = [](const std::string& shard, const std::string& filesSeen) {
        return "{\"kqtagscan_scan\":{\"version\":\"1\",\"started\":\"x\",\"format\":\"jsonl\",\"paths\":[\"t\"],"
               "\"follow\":false,\"check\":false,\"png\":false,\"fast\":false" +
               shard + "}}\n{\"kqtagscan_end\":{\"files_seen\":" + filesSeen +
               ",\"files_read\":0,\"rows\":0,\"unreadable_files\":0,\"unreadable_in_walk\":0,"
               "\"unreadable_directories\":0}}\n";
    };
    const std::string scanFault = "part:1: damaged kqtagscan_scan record: ";
    const std::string endFault = "part:2: damaged kqtagscan_end record: ";
    // 2^64-1 itself is accepted as a number: as "files_seen" it reads to the end, as a shard count
    // it fails only later, because the part holds shard 0 and shard 1 is absent. One more is
    // refused as a damaged record. 1e3 and 2.0 are refused for their spelling although their
    // values are whole. An index must be below its count, so 1 of 1 is impossible.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {part(R"(,"shard":{"index":0,"count":1})", "0"), "rows 0"},
        {part("", "18446744073709551615"), "rows 0"},
        {part(R"(,"shard":{"index":0,"count":18446744073709551615})", "0"),
         "part:1: shard 1/18446744073709551615 is missing from the parts given"},
        {part(R"(,"shard":{"index":0,"count":18446744073709551616})", "0"),
         scanFault + "\"count\" is not a whole number from 0 to 2^64-1"},
        {part(R"(,"shard":{"index":0,"count":1e3})", "0"),
         scanFault + "\"count\" is not a whole number from 0 to 2^64-1"},
        {part(R"(,"shard":{"index":-1,"count":2})", "0"),
         scanFault + "\"index\" is not a whole number from 0 to 2^64-1"},
        {part(R"(,"shard":{"index":0.5,"count":2})", "0"),
         scanFault + "\"index\" is not a whole number from 0 to 2^64-1"},
        {part(R"(,"shard":{"index":"0","count":2})", "0"),
         scanFault + "\"index\" is not a whole number from 0 to 2^64-1"},
        {part(R"(,"shard":{"index":1,"count":1})", "0"), "part:1: impossible shard"},
        {part("", "18446744073709551616"), endFault + "\"files_seen\" is not a whole number from 0 to 2^64-1"},
        {part("", "-1"), endFault + "\"files_seen\" is not a whole number from 0 to 2^64-1"},
        {part("", "2.0"), endFault + "\"files_seen\" is not a whole number from 0 to 2^64-1"},
        {part("", "true"), endFault + "\"files_seen\" is not a whole number from 0 to 2^64-1"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(readPart(text), expected) << text;
}
}  // namespace
}  // namespace kq::audit

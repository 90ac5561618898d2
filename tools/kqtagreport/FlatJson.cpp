/*
 * Parses a line that holds one flat JSON object, whose values are strings, numbers, true, false,
 * null or arrays of these, and decodes base64 text. parse moves the cursor at_ from the opening
 * brace to end_, while parseValue and parseString move it past what they accept; the first thing
 * out of form makes them return false, which fails the whole line. The results stay in fields_,
 * where the first count_ entries belong to the current line and are the ones find searches.
 */
#include "tools/kqtagreport/FlatJson.h"

#include <charconv>
#include <cstring>

#include "common/Util.h"

namespace kq::audit {

namespace {

// Both limits are inclusive: the 257th field or the 4097th array element fails the line.
constexpr std::size_t kMaxFields = 256;
constexpr std::size_t kMaxArrayLength = 4096;

// The lead byte tells the length and each further byte carries six bits: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6);
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12);
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | code >> 18);
        out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

void FlatJsonParser::skipSpace() {
    while (at_ < end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
}

bool FlatJsonParser::parseString(std::string& out) {
    out.clear();
    if (at_ == end_ || *at_ != '"') return false;
    ++at_;
    for (;;) {
        // Plain characters are appended as a run rather than one by one; the run ends at a quote,
        // a backslash, a control character or the end of the line.
        const char* run = at_;
        while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
        out.append(run, static_cast<std::size_t>(at_ - run));
        // A raw control character is refused, as JSON wants it escaped, and so is a string without
        // its closing quote.
        if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
        if (*at_ == '"') {
            ++at_;
            return true;
        }
        if (end_ - at_ < 2) return false;
        char escape = at_[1];
        at_ += 2;
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // Reads four hex digits, high digit first, so "00e9" gives 0xE9. The cursor moves
                // only when all four are good.
                auto unit = [&](std::uint32_t& value) {
                    if (end_ - at_ < 4) return false;
                    value = 0;
                    for (int i = 0; i < 4; ++i) {
                        int digit = util::hexDigitValue(at_[i]);
                        if (digit < 0) return false;
                        value = value << 4 | static_cast<std::uint32_t>(digit);
                    }
                    at_ += 4;
                    return true;
                };
                std::uint32_t code = 0;
                if (!unit(code)) return false;
                // Code points above 0xFFFF come as two escapes, a high surrogate and then a low
                // one. If no escape follows, low stays 0 and fails the range test below.
                if (code >= 0xD800 && code < 0xDC00) {
                    std::uint32_t low = 0;
                    if (end_ - at_ >= 2 && at_[0] == '\\' && at_[1] == 'u') {
                        at_ += 2;
                        if (!unit(low)) return false;
                    }
                    // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. A surrogate without its
                    // partner becomes U+FFFD, because UTF-8 has no form for it.
                    code = low >= 0xDC00 && low < 0xE000 ? 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00) : 0xFFFD;
                } else if (code >= 0xDC00 && code < 0xE000) {
                    code = 0xFFFD;
                }
                appendUtf8(out, code);
                break;
            }
            default: return false;
        }
    }
}

// Sets field.type and only the members that go with it. Fields are reused from line to line, so
// the others may hold leftovers and type must be looked at first.
bool FlatJsonParser::parseValue(JsonField& field) {
    if (at_ == end_) return false;
    char c = *at_;
    if (c == '"') {
        field.type = JsonField::Type::kString;
        return parseString(field.text);
    }
    // What follows the word is not checked here: "truex" stops after "true", and the caller then
    // fails on the 'x' where it wants a comma or a closing bracket.
    auto word = [&](const char* text, JsonField::Type type) {
        std::size_t length = std::strlen(text);
        if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, text, length) != 0) return false;
        at_ += length;
        field.type = type;
        return true;
    };
    if (c == 't') return word("true", JsonField::Type::kTrue);
    if (c == 'f') return word("false", JsonField::Type::kFalse);
    if (c == 'n') return word("null", JsonField::Type::kNull);
    if (c == '[') {
        ++at_;
        field.type = JsonField::Type::kArray;
        field.arrayLength = 0;
        field.strings.clear();
        skipSpace();
        if (at_ < end_ && *at_ == ']') {
            ++at_;
            return true;
        }
        JsonField element;
        for (;;) {
            skipSpace();
            // parseValue would otherwise call itself for each nested bracket, as deep as the input
            // goes. An object as an element fails there too, as no branch takes '{'.
            if (at_ < end_ && *at_ == '[') return false;  // flat: no nesting
            if (!parseValue(element) || ++field.arrayLength > kMaxArrayLength) return false;
            // Only strings are kept; other elements just count, so ["a",1] has arrayLength 2 and
            // one entry in strings. Moving the text out is fine because parseString clears it
            // before the next use.
            if (element.type == JsonField::Type::kString) field.strings.push_back(std::move(element.text));
            skipSpace();
            if (at_ == end_) return false;
            if (*at_ == ']') {
                ++at_;
                return true;
            }
            if (*at_ != ',') return false;
            ++at_;
        }
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        const char* start = at_;
        if (*at_ == '-') ++at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        bool integer = true;
        if (at_ < end_ && *at_ == '.') {
            integer = false;
            ++at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            integer = false;
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        }
        // A lone minus sign is not a number.
        if (at_ == start || (at_ == start + 1 && *start == '-')) return false;
        field.type = JsonField::Type::kOtherNumber;
        // An integer too large for field.integer stays kOtherNumber and keeps its spelling in
        // text, as do numbers with a fraction or an exponent, so no digits are lost.
        if (integer) {
            auto [end, ec] = std::from_chars(start, at_, field.integer);
            if (ec == std::errc() && end == at_) field.type = JsonField::Type::kInteger;
        }
        if (field.type == JsonField::Type::kOtherNumber) field.text.assign(start, at_);
        return true;
    }
    return false;
}

bool FlatJsonParser::parse(std::string_view line) {
    count_ = 0;
    at_ = line.data();
    end_ = line.data() + line.size();
    skipSpace();
    if (at_ == end_ || *at_ != '{') return false;
    ++at_;
    skipSpace();
    if (at_ < end_ && *at_ == '}') {
        ++at_;
    } else {
        for (;;) {
            skipSpace();
            if (at_ == end_ || *at_ != '"') return false;
            // Keys are taken as they stand in the line, without unescaping, so a backslash in a
            // key fails the line.
            const char* keyStart = ++at_;
            while (at_ < end_ && *at_ != '"' && *at_ != '\\' && static_cast<unsigned char>(*at_) >= 0x20) ++at_;
            if (at_ == end_ || *at_ != '"') return false;
            std::string_view key(keyStart, static_cast<std::size_t>(at_ - keyStart));
            ++at_;
            skipSpace();
            if (at_ == end_ || *at_ != ':') return false;
            ++at_;
            skipSpace();
            if (count_ == kMaxFields) return false;
            // Entries left from earlier lines are filled again, and fields_ grows only when a line
            // has more fields than any before it.
            if (count_ == fields_.size()) fields_.emplace_back();
            JsonField& field = fields_[count_];
            field.key = key;
            if (!parseValue(field)) return false;
            ++count_;
            skipSpace();
            if (at_ == end_) return false;
            if (*at_ == '}') {
                ++at_;
                break;
            }
            if (*at_ != ',') return false;
            // Another key must follow the comma, so {"a":1,} fails at the top of the loop.
            ++at_;
        }
    }
    skipSpace();
    // Anything but white space after the closing brace, such as a second object, fails the line.
    return at_ == end_;
}

// The first of several equal keys wins. The pointer leads into fields_, so use it before the next
// parse.
const JsonField* FlatJsonParser::find(std::string_view key) const {
    for (std::size_t i = 0; i < count_; ++i) {
        if (fields_[i].key == key) return &fields_[i];
    }
    return nullptr;
}

// Takes only whole groups of four characters; an empty text gives empty bytes and true. After a
// false, bytes may hold the groups decoded so far.
bool decodeBase64(std::string_view text, std::string& bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        // Padding counts only at the end of the last group; an '=' anywhere else has no value and
        // fails.
        int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t group = 0;
        for (int j = 0; j < 4; ++j) {
            int digit = j >= 4 - pad ? 0 : value(text[i + static_cast<std::size_t>(j)]);
            if (digit < 0) return false;
            group = group << 6 | static_cast<std::uint32_t>(digit);
        }
        bytes += static_cast<char>(group >> 16 & 0xFF);
        // Each '=' takes away one byte: "TWE=" makes the group 0x4D6100 and gives the two bytes
        // "Ma", while "TQ==" gives only "M".
        if (pad < 2) bytes += static_cast<char>(group >> 8 & 0xFF);
        if (pad < 1) bytes += static_cast<char>(group & 0xFF);
    }
    return true;
}

}  // namespace kq::audit

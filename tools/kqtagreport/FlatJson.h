#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq::audit {

// One member of a flat JSON object. Strings come decoded; an array keeps its length and its
// string elements.
struct JsonField {
    enum class Type { kString, kInteger, kOtherNumber, kTrue, kFalse, kNull, kArray };
    std::string_view key;  // points into the parsed line
    Type type = Type::kNull;
    std::string text;  // kString; kOtherNumber: the number as written
    std::int64_t integer = 0;
    std::size_t arrayLength = 0;
    std::vector<std::string> strings;  // kArray: its string elements, in order
};

// Parses the rows kqtagscan writes: one object whose keys need no escapes and whose values are
// strings, numbers, booleans, null, or arrays of those. Much faster than a general parser on a
// million lines; anything else, or anything left after the object, makes it return false.
// `fields` is reused from row to row to keep its strings' storage; `count` says how many are set.
class FlatJsonParser {
public:
    bool parse(std::string_view line);

    std::size_t count() const { return count_; }
    const JsonField& operator[](std::size_t index) const { return fields_[index]; }
    const JsonField* find(std::string_view key) const;

private:
    bool parseString(std::string& out);
    bool parseValue(JsonField& field);
    void skipSpace();

    std::vector<JsonField> fields_;
    std::size_t count_ = 0;
    const char* at_ = nullptr;
    const char* end_ = nullptr;
};

// Standard base64 with padding; false for anything else.
bool decodeBase64(std::string_view text, std::string& bytes);

}  // namespace kq::audit

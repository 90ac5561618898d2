/*
 * Builds the bytes that add changed and new objects to the end of an existing PDF, leaving what is
 * already there untouched. findLastXRefSection(), crossReferenceOffsetsHold() and
 * firstFreeNumber() inspect the unchanged file and yield what an update rests on. rewrite() and
 * add() only queue objects; build() turns the queue into text, notes the offset of each object as
 * it goes, and writes a section and trailer from those notes. ObjectSyntax asks ObjectEncryption
 * for the strings, while build() has it encrypt stream data directly. Offsets count from the start
 * of the original file, so the result must be placed exactly at its old end.
 */
#include "kqpdf/IncrementalUpdate.h"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFCryptoProvider.hh>
#include <qpdf/QPDFXRefEntry.hh>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>

#include "common/InputFile.h"
#include "common/Util.h"

namespace kq::pdf {

namespace {

// The end of a file that a writer may leave after its last startxref: "%%EOF", line ends and
// some padding. qpdf looks as far.
constexpr std::size_t kTailWindow = 1024;
// Direct objects nest no deeper than this in what we write again (Info, the catalog).
constexpr int kMaxDepth = 64;

// The zero byte is white space in PDF, which it is not for isspace().
bool isPdfWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }

// Gives text.size() when nothing but white space is left, a position at which substr() is still
// valid and yields an empty view.
std::size_t skipWhitespace(std::string_view text, std::size_t at) {
    while (at < text.size() && isPdfWhitespace(text[at])) ++at;
    return at;
}

// The decimal number at `at`, and where it ends; nullopt when there is none there.
std::optional<std::pair<int64_t, std::size_t>> numberAt(std::string_view text, std::size_t at) {
    int64_t value = 0;
    auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    // from_chars() accepts a minus sign, hence the test for negative values, and reports a number
    // too big for int64_t as an error. The end returned is an index into the whole text, not a
    // distance from `at`: "17 0" read at 0 gives 17 and 2.
    if (error != std::errc() || end == text.data() + at || value < 0) return std::nullopt;
    return std::make_pair(value, static_cast<std::size_t>(end - text.data()));
}

// "N G obj" at the start of `text`, with N and G as given when they are given.
bool objectHeaderAt(std::string_view text, std::optional<int64_t> number, std::optional<int64_t> generation) {
    auto first = numberAt(text, 0);
    if (!first || (number && first->first != *number)) return false;
    std::size_t at = skipWhitespace(text, first->second);
    // White space must separate the two numbers; without this test a first number followed
    // directly by something else would go on to the second parse.
    if (at == first->second) return false;
    auto second = numberAt(text, at);
    if (!second || (generation && second->first != *generation)) return false;
    at = skipWhitespace(text, second->second);
    // In "12 0 obj" the first number ends at 2, the second starts at 3 and ends at 4, and "obj" is
    // found at 5. A text cut off before that gives a shorter substr(), which does not match.
    return at != second->second && text.substr(at, 3) == "obj";
}

// A short read gives a shorter string and a failed one an empty string, so the parsers above
// simply find no match.
std::string readAt(const InputFile& file, uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    ssize_t got = file.readAt(offset, bytes.data(), length);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

// Hex needs no escapes, whatever bytes encryption yields: the two bytes "A" and line feed become
// <410A>.
std::string hexString(std::string_view bytes) {
    std::string text = "<";
    text.reserve(bytes.size() * 2 + 2);
    for (char c : bytes) util::appendHexByte(text, static_cast<uint8_t>(c), util::HexCase::kUpper);
    return text + ">";
}

std::string reference(QPDFObjGen og) { return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " R"; }

// The file's key and methods, applied as a reader undoes them: RC4 or AES-128 with a key made
// from the object's number, AES-256 with the file's key itself.
class ObjectEncryption {
public:
    // For a file without encryption this returns early, active_ stays false, and strings and
    // streams pass through unchanged.
    explicit ObjectEncryption(QPDF& qpdf) {
        int permissions = 0;
        QPDF::encryption_method_e file = QPDF::e_none;
        if (!qpdf.isEncrypted(revision_, permissions, version_, streams_, strings_, file)) return;
        active_ = true;
        // Before crypt filters every string and stream was RC4.
        if (version_ < 4) streams_ = strings_ = QPDF::e_rc4;
        key_ = qpdf.getEncryptionKey();
        // An absent flag is not a boolean either and counts as true, which is the default in PDF.
        QPDFObjectHandle flag = qpdf.getTrailer().getKey("/Encrypt").getKey("/EncryptMetadata");
        encryptsMetadata_ = !flag.isBool() || flag.getBoolValue();
        if (streams_ == QPDF::e_unknown || strings_ == QPDF::e_unknown) {
            throw std::runtime_error("its encryption uses a method that cannot be written");
        }
    }

    // og must be the number the object is written under, not the one it has in memory: below
    // AES-256 the key depends on it, and a reader derives the key from the number it finds in the
    // file.
    std::string string(const std::string& plain, QPDFObjGen og) const {
        return active_ ? apply(strings_, plain, og) : plain;
    }
    std::string stream(const std::string& plain, QPDFObjGen og, bool isMetadata) const {
        // Readers leave the metadata stream as it is when the file says so.
        if (!active_ || (isMetadata && !encryptsMetadata_ && version_ >= 4)) return plain;
        return apply(streams_, plain, og);
    }

private:
    std::string apply(QPDF::encryption_method_e method, const std::string& plain, QPDFObjGen og) const {
        if (method == QPDF::e_none) return plain;
        bool aes = method == QPDF::e_aes || method == QPDF::e_aesv3;
        // The `aes` flag matters because AES-128 mixes a fixed salt into the per-object key that
        // RC4 does not have.
        std::string key = QPDF::compute_data_key(key_, og.getObj(), og.getGen(), aes, version_, revision_);
        std::shared_ptr<QPDFCryptoImpl> crypto = QPDFCryptoProvider::getImpl();
        const auto* keyBytes = reinterpret_cast<const unsigned char*>(key.data());
        if (!aes) {
            // RC4 is a stream cipher, so the result is as long as the input and has no extra
            // block.
            std::string out(plain.size(), '\0');
            crypto->RC4_init(keyBytes, static_cast<int>(key.size()));
            crypto->RC4_process(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                reinterpret_cast<unsigned char*>(out.data()));
            crypto->RC4_finalize();
            return out;
        }
        // CBC with a random first block, which is written before the data; padded as PKCS #7.
        constexpr std::size_t kBlock = QPDFCryptoImpl::rijndael_buf_size;
        std::array<unsigned char, kBlock> chain{};
        crypto->provideRandomData(chain.data(), chain.size());
        std::string out(reinterpret_cast<const char*>(chain.data()), chain.size());
        std::string padded = plain;
        // Padding is always added, even to full blocks, since a reader takes the last byte as the
        // count to remove. With blocks of 16, 20 bytes get 12 bytes of value 12, and 32 bytes get
        // 16 of value 16.
        padded.append(kBlock - plain.size() % kBlock, static_cast<char>(kBlock - plain.size() % kBlock));
        // The random block serves as the initialization vector here and already stands at the
        // front of `out`, where a reader looks for it. The 20 bytes above thus end up as 16 + 32 =
        // 48.
        crypto->rijndael_init(true, keyBytes, key.size(), true, chain.data());
        std::array<unsigned char, kBlock> in{};
        std::array<unsigned char, kBlock> block{};
        for (std::size_t at = 0; at < padded.size(); at += kBlock) {
            std::memcpy(in.data(), padded.data() + at, kBlock);
            crypto->rijndael_process(in.data(), block.data());
            out.append(reinterpret_cast<const char*>(block.data()), kBlock);
        }
        crypto->rijndael_finalize();
        return out;
    }

    bool active_ = false;
    int revision_ = 0;
    int version_ = 0;
    QPDF::encryption_method_e streams_ = QPDF::e_none;
    QPDF::encryption_method_e strings_ = QPDF::e_none;
    // Consulted only for streams of type /Metadata, and only from version 4 on.
    bool encryptsMetadata_ = true;
    std::string key_;
};

// Writes direct objects as PDF syntax, strings encrypted for the object that holds them, and
// references to added objects under their new numbers.
class ObjectSyntax {
public:
    ObjectSyntax(const ObjectEncryption* encryption, const std::map<QPDFObjGen, QPDFObjGen>& renumbered)
        : encryption_(encryption), renumbered_(renumbered) {}

    // Depth 0 is the object being defined, written out in full although it is indirect. Below that
    // an indirect object becomes a reference, which also ends cycles such as a child pointing to
    // its parent. The depth limit therefore concerns direct nesting only.
    void write(std::string& out, QPDFObjectHandle object, QPDFObjGen owner, int depth = 0) const {
        if (depth > kMaxDepth) throw std::runtime_error("an object nests too deeply to be written again");
        if (depth > 0 && object.isIndirect()) {
            // An added object has a number in memory that need not be the one it gets in the file.
            // It must be queued with add() before build() runs, or the number from memory is
            // written here.
            auto added = renumbered_.find(object.getObjGen());
            out += reference(added != renumbered_.end() ? added->second : object.getObjGen());
            return;
        }
        switch (object.getTypeCode()) {
            case ::ot_null:
            case ::ot_boolean:
            case ::ot_integer:
            case ::ot_real:
            case ::ot_name: out += object.unparse(); return;
            case ::ot_string: {
                std::string bytes = object.getStringValue();
                // A string inside nested arrays and dictionaries is encrypted for the outermost
                // object, the one with a number, so `owner` is handed down unchanged.
                out += hexString(encryption_ != nullptr ? encryption_->string(bytes, owner) : bytes);
                return;
            }
            case ::ot_array: {
                out += '[';
                bool first = true;
                for (const QPDFObjectHandle& item : object.aitems()) {
                    if (!first) out += ' ';
                    first = false;
                    write(out, item, owner, depth + 1);
                }
                out += ']';
                return;
            }
            case ::ot_dictionary: writeDictionary(out, object, owner, depth, {}); return;
            // Streams arrive here only at depth 0, as nested ones are indirect and already written
            // as references; build() handles those itself.
            default: throw std::runtime_error("an object of a kind that cannot be written again");
        }
    }

    // The dictionary's entries, those named in `skip` and null ones (which mean absent) left out.
    void writeDictionary(std::string& out, QPDFObjectHandle dictionary, QPDFObjGen owner, int depth,
                         const std::set<std::string>& skip) const {
        out += "<<";
        for (auto [key, value] : dictionary.ditems()) {
            if (skip.count(key) != 0 || value.isNull()) continue;
            out += QPDFObjectHandle::newName(key).unparse();
            out += ' ';
            // The deeper level makes an indirect value a reference even when the dictionary itself
            // is at depth 0.
            write(out, value, owner, depth + 1);
            out += ' ';
        }
        out += ">>";
    }

private:
    // Null writes strings unencrypted, as the trailer needs.
    const ObjectEncryption* encryption_;
    // Held by reference, so the map must outlive this object.
    const std::map<QPDFObjGen, QPDFObjGen>& renumbered_;
};

// Entries of the last trailer that describe its own section, not the document.
const std::set<std::string> kSectionKeys = {"/Size",  "/Prev",    "/XRefStm",     "/Type",        "/W",
                                            "/Index", "/Length",  "/Filter",      "/DecodeParms", "/DL",
                                            "/F",     "/FFilter", "/FDecodeParms"};

// Stream data as written again: stored as it is, so its filters go.
const std::set<std::string> kStreamDataKeys = {"/Length", "/Filter",  "/DecodeParms", "/DL",
                                               "/F",      "/FFilter", "/FDecodeParms"};

// Contiguous runs of numbers, as a cross-reference section's subsections list them.
std::vector<std::pair<int, int>> runsOf(const std::vector<int>& numbers) {
    // Expects ascending numbers without repeats, which the keys of a std::map give. 3, 4, 5, 9
    // becomes (3, 3) and (9, 1), each pair being a first number and a count.
    std::vector<std::pair<int, int>> runs;
    for (int number : numbers) {
        if (!runs.empty() && runs.back().first + runs.back().second == number) {
            ++runs.back().second;
        } else {
            runs.emplace_back(number, 1);
        }
    }
    return runs;
}

// The fewest bytes that hold a value that is not negative: 255 takes 1, 256 takes 2 and 70000
// takes 3. The stop at 8 keeps the shift below the width of int64_t.
int bytesFor(int64_t value) {
    int bytes = 1;
    while (bytes < 8 && (value >> (8 * bytes)) != 0) ++bytes;
    return bytes;
}

// Writes the highest byte first: 70000 in 3 bytes is 01 11 70. Bytes above the given width are
// dropped, so the width must fit the value.
void appendBigEndian(std::string& out, int64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

std::optional<LastXRefSection> findLastXRefSection(const InputFile& file) {
    uint64_t size = file.size();
    uint64_t from = size > kTailWindow ? size - kTailWindow : 0;
    std::string tail = readAt(file, from, static_cast<std::size_t>(size - from));
    // Searching from the end matters, as an earlier update may have left its own startxref inside
    // the window.
    std::size_t keyword = tail.rfind("startxref");
    if (keyword == std::string::npos) return std::nullopt;
    // 9 is the length of "startxref".
    auto offset = numberAt(tail, skipWhitespace(tail, keyword + 9));
    if (!offset || static_cast<uint64_t>(offset->first) >= size) return std::nullopt;
    std::string head = readAt(file, static_cast<uint64_t>(offset->first), 64);
    std::size_t at = skipWhitespace(head, 0);
    LastXRefSection last;
    // The offset is kept as the file states it, before any white space skipped above, and goes
    // into /Prev unchanged.
    last.offset = offset->first;
    if (head.compare(at, 4, "xref") == 0) {
        last.kind = LastXRefSection::Kind::kTable;
        return last;
    }
    // The number of a cross-reference stream is not known in advance, so any "N G obj" will do.
    if (objectHeaderAt(std::string_view(head).substr(at), std::nullopt, std::nullopt)) {
        last.kind = LastXRefSection::Kind::kStream;
        return last;
    }
    return std::nullopt;
}

bool crossReferenceOffsetsHold(QPDF& qpdf, const InputFile& file) {
    for (const auto& [og, entry] : qpdf.getXRefTable()) {
        // Type 1 entries give a byte offset; objects inside object streams have none to check.
        if (entry.getType() != 1) continue;
        qpdf_offset_t offset = entry.getOffset();
        if (offset < 0 || static_cast<uint64_t>(offset) >= file.size()) return false;
        // A writer may put line ends or spaces before the object; qpdf skips them too.
        std::string head = readAt(file, static_cast<uint64_t>(offset), 48);
        std::string_view text(head);
        text.remove_prefix(std::min(skipWhitespace(text, 0), text.size()));
        if (!objectHeaderAt(text, og.getObj(), og.getGen())) return false;
    }
    return true;
}

int firstFreeNumber(QPDF& qpdf) {
    // Numbers from /Size on are free in every section; the sections themselves may reach further.
    QPDFObjectHandle size = qpdf.getTrailer().getKey("/Size");
    // Both sources count: with /Size 10 but an entry for object 12, the result is 13. A missing or
    // odd /Size counts as 1, since object 0 is reserved.
    int64_t next = size.isInteger() ? std::max<long long>(size.getIntValue(), 1) : 1;
    for (const auto& [og, entry] : qpdf.getXRefTable()) next = std::max<int64_t>(next, int64_t{og.getObj()} + 1);
    // Cross-reference tables give numbers ten digits; stay far below.
    if (next >= 1'000'000'000) throw std::runtime_error("the file has too many objects for another one");
    return static_cast<int>(next);
}

IncrementalUpdate::IncrementalUpdate(QPDF& qpdf, LastXRefSection last, int64_t originalSize, bool endsWithLineEnd,
                                     int firstFree)
    : qpdf_(qpdf),
      last_(last),
      originalSize_(originalSize),
      endsWithLineEnd_(endsWithLineEnd),
      nextNumber_(firstFree) {}

void IncrementalUpdate::rewrite(const QPDFObjectHandle& object) {
    for (const Revision& revision : revisions_) {
        // A second call for the same object adds nothing. The handle shares the object with the
        // document, so changes made to it after this call are still written by build().
        if (revision.object.getObjGen() == object.getObjGen()) return;
    }
    revisions_.push_back(Revision{object, object.getObjGen()});
}

// Keyed by the number in memory, so adding an object twice uses up one number only.
void IncrementalUpdate::add(const QPDFObjectHandle& object) {
    auto known = renumbered_.find(object.getObjGen());
    if (known != renumbered_.end()) return;
    // A number never used before starts at generation 0.
    QPDFObjGen written(nextNumber_++, 0);
    renumbered_.emplace(object.getObjGen(), written);
    revisions_.push_back(Revision{object, written});
}

std::string IncrementalUpdate::build(int64_t finalSize) {
    ObjectEncryption encryption(qpdf_);
    ObjectSyntax syntax(&encryption, renumbered_);
    ObjectSyntax plain(nullptr, renumbered_);
    // Keeps the first "N G obj" off the file's last line. The byte is part of `out`, so the
    // offsets include it: after 1000 bytes without a line end, the first object is at 1001.
    std::string out = endsWithLineEnd_ ? "" : "\n";
    std::map<int, std::pair<int64_t, int>> entries;  // number -> (offset, generation)
    for (const Revision& revision : revisions_) {
        QPDFObjGen og = revision.written;
        // The offset has to be taken before the header is appended, since it must point at the
        // object's number.
        entries[og.getObj()] = {originalSize_ + static_cast<int64_t>(out.size()), og.getGen()};
        out += std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n";
        QPDFObjectHandle object = revision.object;
        if (object.isStream()) {
            QPDFObjectHandle dictionary = object.getDict();
            QPDFObjectHandle type = dictionary.getKey("/Type");
            bool isMetadata = type.isName() && type.getName() == "/Metadata";
            // The data as the file will hold it: decoded, then encrypted where the file is.
            std::shared_ptr<Buffer> decoded = object.getStreamData(qpdf_dl_all);
            std::string data(reinterpret_cast<const char*>(decoded->getBuffer()), decoded->getSize());
            // Encryption comes before /Length is written because AES makes the data longer.
            data = encryption.stream(data, og, isMetadata);
            std::string dict;
            syntax.writeDictionary(dict, dictionary, og, 0, kStreamDataKeys);
            // The dictionary ends in ">>", so two characters from its end is just inside it.
            dict.insert(dict.size() - 2, "/Length " + std::to_string(data.size()) + " ");
            out += dict;
            out += "\nstream\n";
            out += data;
            out += "\nendstream\nendobj\n";
        } else {
            syntax.write(out, object, og);
            out += "\nendobj\n";
        }
    }

    QPDFObjectHandle trailer = qpdf_.getTrailer();
    std::string documentKeys;
    // Entries such as /Root, /Info, /ID and /Encrypt must be repeated, because readers take them
    // from the newest trailer.
    for (auto [key, value] : trailer.ditems()) {
        if (kSectionKeys.count(key) != 0 || value.isNull()) continue;
        documentKeys += QPDFObjectHandle::newName(key).unparse() + " ";
        // The trailer is never encrypted.
        plain.write(documentKeys, value, QPDFObjGen(), 1);
        documentKeys += " ";
    }

    // Must be the position of the "xref" keyword or the stream's object header, so nothing may be
    // appended between here and there.
    int64_t sectionOffset = originalSize_ + static_cast<int64_t>(out.size());
    if (last_.kind == LastXRefSection::Kind::kTable) {
        // add() moves nextNumber_ past each number it hands out, so it is one above the highest,
        // which is what /Size means.
        int size = nextNumber_;
        std::vector<int> numbers;
        for (const auto& [number, entry] : entries) numbers.push_back(number);
        out += "xref\n";
        char line[32];
        for (auto [first, count] : runsOf(numbers)) {
            out += std::to_string(first) + " " + std::to_string(count) + "\n";
            for (int number = first; number < first + count; ++number) {
                auto [offset, generation] = entries[number];
                // Each entry is exactly 20 bytes, 10 + 1 + 5 + 1 + 1 and two for the line end,
                // because readers compute an entry's position from its index.
                std::snprintf(line, sizeof line, "%010lld %05d n\r\n", static_cast<long long>(offset), generation);
                out += line;
            }
        }
        out += "trailer\n<</Size " + std::to_string(size) + " /Prev " + std::to_string(last_.offset) + " " +
               documentKeys + ">>\n";
    } else {
        // The stream lists itself too, as the last object.
        int self = nextNumber_;
        entries[self] = {sectionOffset, 0};
        std::vector<int> numbers;
        for (const auto& [number, entry] : entries) numbers.push_back(number);
        // The width is fixed by the final size because the section's own length depends on it. No
        // offset may reach beyond finalSize, or its high bytes would be lost.
        int width = bytesFor(finalSize);
        std::string data;
        std::string index;
        for (auto [first, count] : runsOf(numbers)) {
            index += std::to_string(first) + " " + std::to_string(count) + " ";
            for (int number = first; number < first + count; ++number) {
                auto [offset, generation] = entries[number];
                // A row is type 1, the offset and a generation of two bytes. With a width of 3,
                // offset 66000 and generation 0 give 01 01 01 D0 00 00.
                data += '\x01';
                appendBigEndian(data, offset, width);
                appendBigEndian(data, generation, 2);
            }
        }
        // Drops the last space; `index` is never empty, as the stream's own entry is in it.
        index.pop_back();
        // The dictionary doubles as the trailer, so it carries the document's entries too. Neither
        // it nor its data is encrypted, as readers need both before they can set up a key.
        out += std::to_string(self) + " 0 obj\n<</Type /XRef /Size " + std::to_string(self + 1) + " /Index [" + index +
               "] /W [1 " + std::to_string(width) + " 2] /Prev " + std::to_string(last_.offset) + " " + documentKeys +
               "/Length " + std::to_string(data.size()) + ">>\nstream\n" + data + "\nendstream\nendobj\n";
    }
    out += "startxref\n" + std::to_string(sectionOffset) + "\n%%EOF\n";
    return out;
}

}  // namespace kq::pdf

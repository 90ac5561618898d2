/*
 * Converts the size, version and settings records to bytes and text and back. Each byte decoder
 * insists on the exact length its encoder produces, and the blob functions wrap those bytes in
 * type and length, so that records of other types survive a read and a rewrite. The hexadecimal
 * settings text goes through the same seven bytes, whereas version and size have decimal text
 * forms of their own. The functions share no state.
 */
#include "filetag/TagEncoding.h"

#include <charconv>

#include "common/Util.h"

namespace kq::filetag::tagcodec {

namespace {

// These numbers are written into documents as type bytes, so changing one would make stored
// records read as another kind.
enum RecordType : uint8_t { kSizeRecord = 0, kVersionRecord = 1, kSettingsRecord = 2 };

// Writes two bytes, so at may be 5 at most. Higher bits are dropped: 1920 is 0x0780 and gives 80
// 07.
void appendLow16(std::array<uint8_t, 7>& out, std::size_t at, int32_t value) {
    auto bits = static_cast<uint32_t>(value);
    out[at] = static_cast<uint8_t>(bits & 0xFF);
    out[at + 1] = static_cast<uint8_t>((bits >> 8) & 0xFF);
}

}  // namespace

// clang-format off
// Settings bytes:
//   0     bit 7 allowJPEG, bit 6 allowResizing, bit 5 crop, bit 4 flatten, bits 3..0 jpegQuality
//   1, 2  targetWidth  (low 16 bits, little-endian)
//   3, 4  targetHeight (low 16 bits, little-endian)
//   5, 6  dpi          (low 16 bits, little-endian)
// clang-format on
std::array<uint8_t, 7> encodeSettings(const IFileTag::SettingsInfo& s) {
    std::array<uint8_t, 7> out{};
    // With allowJPEG, crop and a quality of 9 this is 0x80 | 0x20 | 0x09 = 0xA9. The mask keeps a
    // quality above 15 from spilling into the flags.
    out[0] = static_cast<uint8_t>((s.allowJPEG ? 0x80 : 0) | (s.allowResizing ? 0x40 : 0) | (s.crop ? 0x20 : 0) |
                                  (s.flatten ? 0x10 : 0) | (static_cast<uint32_t>(s.jpegQuality) & 0x0F));
    appendLow16(out, 1, s.targetWidth);
    appendLow16(out, 3, s.targetHeight);
    appendLow16(out, 5, s.dpi);
    return out;
}

std::optional<IFileTag::SettingsInfo> decodeSettings(ByteView b) {
    if (b.size() != 7) return std::nullopt;
    IFileTag::SettingsInfo s;
    s.allowJPEG = (b[0] & 0x80) != 0;
    s.allowResizing = (b[0] & 0x40) != 0;
    s.crop = (b[0] & 0x20) != 0;
    s.flatten = (b[0] & 0x10) != 0;
    s.jpegQuality = b[0] & 0x0F;
    // The result lies in 0 to 65535, so a negative number does not come back: -1 is stored as FF
    // FF and read as 65535.
    s.targetWidth = b[1] | (b[2] << 8);
    s.targetHeight = b[3] | (b[4] << 8);
    s.dpi = b[5] | (b[6] << 8);
    return s;
}

// Version bytes: major in bits 7..4 and minor in bits 3..0 of byte 0; build in bits 7..4 of
// byte 1, whose low bits are 1 for the server edition.
std::array<uint8_t, 2> encodeVersion(const IFileTag::VersionInfo& v) {
    // Each number keeps four bits, so only 0 to 15 come back unchanged. Server version 7.0.5 gives
    // 70 51.
    return {static_cast<uint8_t>(((v.major & 0x0F) << 4) | (v.minor & 0x0F)),
            static_cast<uint8_t>(((v.build & 0x0F) << 4) | (v.server ? 1 : 0))};
}

std::optional<IFileTag::VersionInfo> decodeVersion(ByteView b) {
    if (b.size() != 2) return std::nullopt;
    return IFileTag::VersionInfo{b[0] >> 4, b[0] & 0x0F, b[1] >> 4, (b[1] & 0x0F) != 0};
}

std::array<uint8_t, 8> encodeSize(const IFileTag::LastOptimizedSize& size) {
    std::array<uint8_t, 8> out{};
    auto bits = static_cast<uint64_t>(size.size);
    // Lowest byte first, whatever the machine's byte order: 258 gives 02 01 and six zero bytes.
    // Through uint64_t a negative size keeps its bits.
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    return out;
}

std::optional<IFileTag::LastOptimizedSize> decodeSize(ByteView b) {
    if (b.size() != 8) return std::nullopt;
    uint64_t bits = 0;
    for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
    return IFileTag::LastOptimizedSize{static_cast<int64_t>(bits)};
}

// A blob is a run of records: type byte, length byte L, L value bytes.
TagBlob readTagBlob(ByteView blob) {
    TagBlob result;
    std::size_t at = 0;
    // at never passes the end, so the unsigned subtraction cannot wrap. A lone last byte ends the
    // loop.
    while (blob.size() - at >= 2) {
        uint8_t type = blob[at];
        std::size_t length = blob[at + 1];
        // A length that runs past the end stops the reading; records found before it stay in the
        // result.
        if (blob.size() - at - 2 < length) break;
        ByteView value = blob.subspan(at + 2, length);
        at += 2 + length;
        switch (type) {
            case kSizeRecord:
                // A value that fails to decode is dropped and leaves an earlier record of its type
                // in place; of several good ones the last wins. The bytes 01 02 70 51 give server
                // version 7.0.5.
                if (auto size = decodeSize(value)) result.size = size;
                break;
            case kVersionRecord:
                if (auto version = decodeVersion(value)) result.version = version;
                break;
            case kSettingsRecord:
                if (auto settings = decodeSettings(value)) result.settings = settings;
                break;
            default: result.kept.push_back({type, Bytes(value.begin(), value.end())}); break;
        }
    }
    return result;
}

Bytes writeTagBlob(const TagBlob& blob) {
    Bytes out;
    auto append = [&out](uint8_t type, ByteView value) {
        out.push_back(type);
        out.push_back(static_cast<uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    };
    // The three known records take 10 + 4 + 9 = 23 bytes when all are present.
    if (blob.size) append(kSizeRecord, encodeSize(*blob.size));
    if (blob.version) append(kVersionRecord, encodeVersion(*blob.version));
    if (blob.settings) append(kSettingsRecord, encodeSettings(*blob.settings));
    for (const KeptRecord& record : blob.kept) {
        // A kept record came from a length byte, so it always fits one; guard hand-made ones.
        if (record.value.size() > 255) continue;
        append(record.type, record.value);
    }
    return out;
}

std::string blobToHex(ByteView blob) {
    std::string text;
    text.reserve(blob.size() * 2);
    for (uint8_t b : blob) util::appendHexByte(text, b, util::HexCase::kLower);
    return text;
}

Bytes blobFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return {};
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = util::hexDigitValue(text[i]);
        int low = util::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return {};
        out.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return out;
}

std::string settingsToHex(const IFileTag::SettingsInfo& settings) {
    std::string text;
    for (uint8_t b : encodeSettings(settings)) util::appendHexByte(text, b, util::HexCase::kUpper);
    return text;
}

// Reads digit pairs up to the first character that is not hexadecimal, ignores what follows and
// drops an unpaired last digit. Fourteen digits give the seven bytes decodeSettings needs.
std::optional<IFileTag::SettingsInfo> settingsFromHex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        int nibble = util::hexDigitValue(c);
        if (nibble < 0) break;
        if (high < 0) {
            high = nibble;
        } else {
            bytes.push_back(static_cast<uint8_t>((high << 4) | nibble));
            high = -1;
            // More than seven bytes can never decode; stop early on long texts.
            if (bytes.size() > 7) return std::nullopt;
        }
    }
    return decodeSettings(bytes);
}

std::string versionToText(const IFileTag::VersionInfo& v) {
    return std::string(1, v.server ? 'S' : 'D') + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
           std::to_string(v.build);
}

// Splits at the dots after the edition letter. D7.0.5 keeps 7 and 0 at the dots and 5 after the
// loop, which makes three. Other characters are skipped, so D7.0.5b reads the same.
std::optional<IFileTag::VersionInfo> versionFromText(std::string_view text) {
    if (text.empty() || (text[0] != 'D' && text[0] != 'S')) return std::nullopt;
    IFileTag::VersionInfo version;
    version.server = text[0] == 'S';
    int32_t numbers[3] = {};
    std::size_t kept = 0;
    std::string digits;
    auto keep = [&]() {
        // Numbers after the third are counted but not stored, which keeps the array in bounds and
        // lets the final count refuse D7.0.5.1.
        if (kept < 3) numbers[kept] = util::saturatingDecimal<int32_t>(digits);
        ++kept;
        digits.clear();
    };
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '.') {
            // Refuses an empty number, as in D7..5, and a dot at the end.
            if (digits.empty() || i + 1 == text.size()) return std::nullopt;
            keep();
        }
    }
    keep();
    if (kept != 3) return std::nullopt;
    version.major = numbers[0];
    version.minor = numbers[1];
    version.build = numbers[2];
    return version;
}

std::string sizeToText(const IFileTag::LastOptimizedSize& size) { return std::to_string(size.size); }

// A minus sign is refused like any other character that is not a digit.
std::optional<IFileTag::LastOptimizedSize> sizeFromText(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return IFileTag::LastOptimizedSize{util::saturatingDecimal<int64_t>(text)};
}

}  // namespace kq::filetag::tagcodec

/*
 * Converts GUIDs between their registry text form and the 16 bytes stored on disk, and supplies
 * three well-known property set identifiers. Parsing and printing apply the same byte permutation
 * in opposite directions, so the two must change together.
 */
#include "cfb/Types.h"

#include <cstdio>

#include "common/Util.h"

namespace kq::cfb {

namespace {

// Dereferences without a test, so it is only for literals that parse accepts.
Guid known(const char* text) { return *Guid::parse(text); }

}  // namespace

std::optional<Guid> Guid::parse(std::string_view text) {
    // The first three groups are little-endian integers; the last two are plain bytes.
    static constexpr int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // 38 is 32 hex digits, 4 hyphens and 2 braces.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
    std::string digits;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return std::nullopt;
            continue;
        }
        if (util::hexDigitValue(text[i]) < 0) return std::nullopt;
        digits += text[i];
    }
    Guid guid;
    for (int i = 0; i < 16; ++i) {
        // For "{D5CDD505-...", the first pair D5 goes to bytes[3] and the fourth pair 05 to
        // bytes[0].
        guid.bytes[kOrder[i]] =
            static_cast<uint8_t>(util::hexDigitValue(digits[2 * i]) * 16 + util::hexDigitValue(digits[2 * i + 1]));
    }
    return guid;
}

std::string Guid::toString() const {
    const auto& b = bytes;
    // The text takes 38 characters and a terminator, 39 in all.
    char text[40];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[3],
                  b[2], b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

bool Guid::isNull() const {
    for (uint8_t b : bytes) {
        if (b != 0) return false;
    }
    return true;
}

const Guid& FMTID_SummaryInformation() {
    // Built on first call, so it does not depend on the initialisation order of other files.
    static const Guid id = known("{F29F85E0-4FF9-1068-AB91-08002B27B3D9}");
    return id;
}
const Guid& FMTID_DocSummaryInformation() {
    static const Guid id = known("{D5CDD502-2E9C-101B-9397-08002B2CF9AE}");
    return id;
}
const Guid& FMTID_UserDefinedProperties() {
    static const Guid id = known("{D5CDD505-2E9C-101B-9397-08002B2CF9AE}");
    return id;
}

}  // namespace kq::cfb

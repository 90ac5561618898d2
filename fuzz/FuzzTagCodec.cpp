// The stored forms of the tag: every decoder must accept any bytes, and what it accepts must
// survive a round trip through the matching encoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "filetag/TagEncoding.h"

namespace tc = kq::filetag::tagcodec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tc::ByteView bytes(data, size);
    std::string_view text(reinterpret_cast<const char*>(data), size);

    tc::TagBlob blob = tc::readTagBlob(bytes);
    tc::Bytes written = tc::writeTagBlob(blob);
    tc::TagBlob again = tc::readTagBlob(written);
    if (again.size != blob.size || again.version != blob.version || again.settings != blob.settings ||
        again.kept != blob.kept) {
        std::abort();
    }

    tc::Bytes fromHex = tc::blobFromHex(text);
    if (!fromHex.empty() && tc::blobFromHex(tc::blobToHex(fromHex)) != fromHex) std::abort();

    if (auto settings = tc::settingsFromHex(text)) {
        if (tc::settingsFromHex(tc::settingsToHex(*settings)) != settings) std::abort();
    }
    if (auto version = tc::versionFromText(text)) {
        if (tc::versionFromText(tc::versionToText(*version)) != version) std::abort();
    }
    if (auto size = tc::sizeFromText(text)) {
        if (tc::sizeFromText(tc::sizeToText(*size)) != size) std::abort();
    }
    return 0;
}

// The PNG loader on any bytes: it either fails with its message or delivers a consistent image.
// Inputs that look like PNGs are decoded a second time with every chunk CRC repaired, so that
// mutations get past the checksum into the chunk and pixel handling.
#include <cstdint>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "ImageInvariants.h"
#include "common/MemoryInputStream.h"
#include "image/DecoderMessage.h"
#include "image/DecoderTable.h"
#include "image/PngChunkReader.h"

namespace {

void decodeOnce(const uint8_t* data, size_t size) {
    kq::MemoryInputStream stream(data, size);
    try {
        kq::image::FastImage image(stream, kq::image::DecodePNG, kq::image::decoders::kPng, false);
        kq::fuzz::checkDecodedImage(image);
    } catch (const kq::image::DecoderMessage&) {}
}

uint32_t be32(const uint8_t* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// True when some CRC was changed.
bool repairChunkCrcs(std::vector<uint8_t>& png) {
    bool changed = false;
    std::size_t offset = 8;
    while (offset + 12 <= png.size()) {
        uint64_t length = be32(png.data() + offset);
        if (length > png.size() - offset - 12) break;
        std::size_t crcAt = offset + 8 + static_cast<std::size_t>(length);
        uint32_t crc = static_cast<uint32_t>(crc32(0L, png.data() + offset + 4, static_cast<uInt>(length + 4)));
        uint8_t bytes[4] = {static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
                            static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
        if (std::memcmp(png.data() + crcAt, bytes, 4) != 0) {
            std::memcpy(png.data() + crcAt, bytes, 4);
            changed = true;
        }
        offset = crcAt + 4;
    }
    return changed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    decodeOnce(data, size);
    if (size >= 8 && std::memcmp(data, kq::image::kPngSignature.data(), 8) == 0) {
        std::vector<uint8_t> repaired(data, data + size);
        if (repairChunkCrcs(repaired)) decodeOnce(repaired.data(), repaired.size());
    }
    return 0;
}

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "common/Exception.h"
#include "common/ReplacementFile.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

using Bytes = std::vector<uint8_t>;

// Read whole, so the image is held twice at most; a larger one is refused.
constexpr uint64_t kMaxImageBytes = uint64_t{1} << 30;

constexpr std::string_view kJpegTagIdentifier{"KQVL\0", 5};
constexpr std::array<uint8_t, 4> kPngTagType = {'k', 'q', 'V', 'l'};
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// What an APP0 segment's 16-bit length leaves for the payload after the length and identifier.
constexpr std::size_t kMaxJpegPayload = 0xFFFF - 2 - kJpegTagIdentifier.size();
constexpr uint8_t kOptimizedBit = 0x01;

std::string lowerExtension(const std::filesystem::path& file) {
    std::string name = file.filename().string();
    std::size_t dot = name.find_last_of('.');
    if (dot == std::string::npos) return {};
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

[[noreturn]] void damaged(const char* what) {
    throw because(ReadFailure::kDamaged, IOException(Exception::text(what)));
}

[[noreturn]] void notOfItsKind(const char* what) {
    throw because(ReadFailure::kNotOfItsKind, IOException(Exception::text(what)));
}

// The whole file, read through the descriptor the replacement is bound to.
Bytes readAll(int fd, const struct stat& status) {
    if (static_cast<uint64_t>(status.st_size) > kMaxImageBytes) {
        throw because(ReadFailure::kTooLarge, IOException(Exception::text("larger than 1 GiB")));
    }
    Bytes bytes(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    // A file that shrank while it was read is not the one that was looked at.
    if (done != bytes.size()) damaged("the file changed while it was read");
    return bytes;
}

// The payload to write: the stored one (its other bits and bytes kept) with the named fields set.
Bytes newPayload(const TagRequest& request, const Bytes* stored) {
    Bytes payload = stored != nullptr && !stored->empty() ? *stored : Bytes{0};
    if (request.optimized) {
        payload[0] = static_cast<uint8_t>((payload[0] & ~kOptimizedBit) | (*request.optimized ? kOptimizedBit : 0));
    }
    if (request.settings.jpegQuality) {
        payload[0] = static_cast<uint8_t>((payload[0] & 0x0F) | ((*request.settings.jpegQuality & 0x0F) << 4));
    }
    return payload;
}

void replaceWith(ReplacementFile& file, const Bytes& bytes, std::size_t from, std::size_t to, const Bytes& piece) {
    file.write(bytes.data(), from);
    file.write(piece.data(), piece.size());
    file.write(bytes.data() + to, bytes.size() - to);
    file.commit();
}

// A JPEG's header segments up to the first scan: where the last tag segment lies, and where a
// new one goes (after a leading JFIF segment, else right after the start-of-image marker).
struct JpegLayout {
    std::size_t insertAt = 2;
    std::size_t tagBegin = 0;
    std::size_t tagEnd = 0;  // 0: no tag segment
    Bytes payload;
};

JpegLayout jpegLayout(const Bytes& b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) notOfItsKind("no start-of-image marker");
    JpegLayout layout;
    std::size_t pos = 2;
    bool first = true;
    for (;;) {
        if (pos >= b.size() || b[pos] != 0xFF) damaged("a header segment does not begin with a marker");
        std::size_t m = pos + 1;
        while (m < b.size() && b[m] == 0xFF) ++m;  // fill bytes
        if (m >= b.size()) damaged("the header ends inside a marker");
        uint8_t marker = b[m];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xD8) damaged("no image data before the end of the image");
        if (m + 2 >= b.size()) damaged("the header ends inside a segment length");
        std::size_t length = std::size_t{b[m + 1]} << 8 | b[m + 2];
        if (length < 2 || m + 1 + length > b.size()) damaged("a header segment runs past the end of the file");
        if (marker == 0xDA) return layout;
        std::size_t data = m + 3;
        std::size_t dataLength = length - 2;
        std::size_t end = m + 1 + length;
        if (marker == 0xE0) {
            if (dataLength > kJpegTagIdentifier.size() &&
                std::memcmp(&b[data], kJpegTagIdentifier.data(), kJpegTagIdentifier.size()) == 0) {
                // From the marker's own 0xFF: fill bytes before it stay.
                layout.tagBegin = m - 1;
                layout.tagEnd = end;
                layout.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(data + kJpegTagIdentifier.size()),
                                      b.begin() + static_cast<std::ptrdiff_t>(end));
            } else if (first && dataLength >= 5 && std::memcmp(&b[data], "JFIF\0", 5) == 0) {
                layout.insertAt = end;
            }
        }
        first = false;
        pos = end;
    }
}

Bytes jpegTagSegment(const Bytes& payload) {
    std::size_t length = 2 + kJpegTagIdentifier.size() + payload.size();
    Bytes segment = {0xFF, 0xE0, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xFF)};
    segment.insert(segment.end(), kJpegTagIdentifier.begin(), kJpegTagIdentifier.end());
    segment.insert(segment.end(), payload.begin(), payload.end());
    return segment;
}

uint32_t bigEndian32(const Bytes& b, std::size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | uint32_t{b[at + 3]};
}

// A PNG's chunk list: where the last tag chunk lies, and where a new one goes (after IHDR).
struct PngLayout {
    std::size_t insertAt = 0;
    std::size_t tagBegin = 0;
    std::size_t tagEnd = 0;  // 0: no tag chunk
    Bytes payload;
};

PngLayout pngLayout(const Bytes& b) {
    if (b.size() < kPngSignature.size() || !std::equal(kPngSignature.begin(), kPngSignature.end(), b.begin())) {
        notOfItsKind("no PNG signature");
    }
    PngLayout layout;
    std::size_t pos = kPngSignature.size();
    for (bool first = true;; first = false) {
        if (pos + 12 > b.size()) damaged("the chunk list ends before IEND");
        uint32_t length = bigEndian32(b, pos);
        if (length > 0x7FFFFFFFu || length > b.size() - pos - 12) damaged("a chunk runs past the end of the file");
        const uint8_t* type = &b[pos + 4];
        std::size_t end = pos + 12 + length;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0) damaged("the first chunk is not IHDR");
            layout.insertAt = end;
        } else if (std::equal(kPngTagType.begin(), kPngTagType.end(), type) && length > 0) {
            layout.tagBegin = pos;
            layout.tagEnd = end;
            layout.payload.assign(b.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                                  b.begin() + static_cast<std::ptrdiff_t>(pos + 8 + length));
        }
        if (std::memcmp(type, "IEND", 4) == 0) return layout;
        pos = end;
    }
}

Bytes pngTagChunk(const Bytes& payload) {
    auto length = static_cast<uint32_t>(payload.size());
    Bytes chunk = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    chunk.insert(chunk.end(), kPngTagType.begin(), kPngTagType.end());
    chunk.insert(chunk.end(), payload.begin(), payload.end());
    uLong crc = ::crc32(0L, Z_NULL, 0);
    crc = ::crc32(crc, chunk.data() + 4, static_cast<uInt>(kPngTagType.size() + payload.size()));
    for (int shift : {24, 16, 8, 0}) chunk.push_back(static_cast<uint8_t>(crc >> shift));
    return chunk;
}

}  // namespace

bool isJpegImage(const std::filesystem::path& file) {
    std::string extension = lowerExtension(file);
    for (const char* jpeg : {"jfi", "jfif", "jif", "jpe", "jpeg", "jpg"}) {
        if (extension == jpeg) return true;
    }
    return false;
}

bool isPngImage(const std::filesystem::path& file) { return lowerExtension(file) == "png"; }

std::optional<std::string> imageUsageError(const TagRequest& request) {
    bool image = isJpegImage(request.file) || isPngImage(request.file);
    if (!image) {
        if (request.optimized) return "--optimized applies to JPEG and PNG images only";
        return std::nullopt;
    }
    const SettingsChanges& s = request.settings;
    if (request.version || request.lastOptimizedSize || request.pdf.any() || s.crop || s.flatten || s.allowResizing ||
        s.allowJPEG || s.dpi || s.targetWidth || s.targetHeight) {
        return "an image's tag keeps only --optimized and --jpeg-quality";
    }
    return std::nullopt;
}

void writeJpegTag(const TagRequest& request, WriteOutcome& /*outcome*/) {
    // The one open of the image: read through the descriptor the replacement is bound to.
    ReplacementFile file(request.file);
    Bytes bytes = readAll(file.originalDescriptor(), file.originalStatus());
    JpegLayout layout = jpegLayout(bytes);
    Bytes payload = newPayload(request, layout.tagEnd != 0 ? &layout.payload : nullptr);
    if (payload.size() > kMaxJpegPayload) damaged("the stored tag is longer than a segment holds");
    Bytes segment = jpegTagSegment(payload);
    if (layout.tagEnd != 0) replaceWith(file, bytes, layout.tagBegin, layout.tagEnd, segment);
    else replaceWith(file, bytes, layout.insertAt, layout.insertAt, segment);
}

void writePngTag(const TagRequest& request, WriteOutcome& /*outcome*/) {
    ReplacementFile file(request.file);
    Bytes bytes = readAll(file.originalDescriptor(), file.originalStatus());
    PngLayout layout = pngLayout(bytes);
    Bytes chunk = pngTagChunk(newPayload(request, layout.tagEnd != 0 ? &layout.payload : nullptr));
    if (layout.tagEnd != 0) replaceWith(file, bytes, layout.tagBegin, layout.tagEnd, chunk);
    else replaceWith(file, bytes, layout.insertAt, layout.insertAt, chunk);
}

}  // namespace kq::tagwrite

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "common/Exception.h"
#include "common/FileInputStream.h"
#include "common/InputFile.h"
#include "common/ReplacementFile.h"
#include "image/ImageTag.h"
#include "image/PixelFormat.h"
#include "image/RasterImage.h"
#include "image/TagPayload.h"
#include "tools/kqtagwrite/TagWriters.h"

namespace kq::tagwrite {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kJpegTagIdentifier{"KQVL\0", 5};
constexpr std::array<uint8_t, 4> kPngTagType = {'k', 'q', 'V', 'l'};
constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// What an APP0 segment's 16-bit length leaves for the payload after the length and identifier.
constexpr std::size_t kMaxJpegPayload = 0xFFFF - 2 - kJpegTagIdentifier.size();
// A PNG tag chunk's payload is read into memory; the tag is one byte and a few to spare.
constexpr uint32_t kMaxPngPayload = 0xFFFF;
constexpr uint8_t kOptimizedBit = 0x01;
// The copy of everything around the tag goes through one buffer of this size, whatever the
// image's size.
constexpr std::size_t kCopyBuffer = std::size_t{1} << 20;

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

// Reads of the image at given offsets through its one open file, never past the size it had
// when opened; a read that comes up short means the file shrank since.
class ImageBytes {
public:
    explicit ImageBytes(const InputFile& file) : file_(file) {}
    uint64_t size() const { return file_.size(); }
    // Exactly count bytes from offset, or false at the end of the image.
    bool read(uint64_t offset, void* buffer, std::size_t count) const {
        if (offset > size() || count > size() - offset) return false;
        ssize_t got = file_.readAt(offset, buffer, count);
        if (got < 0) throw IOException(std::make_unique<ErrnoErrorDetail>(errno));
        if (static_cast<std::size_t>(got) != count) damaged("the file changed while it was read");
        return true;
    }
    uint8_t at(uint64_t offset) const {
        uint8_t byte = 0;
        if (!read(offset, &byte, 1)) damaged("the header runs past the end of the file");
        return byte;
    }
    Bytes range(uint64_t offset, std::size_t count) const {
        Bytes bytes(count);
        if (!read(offset, bytes.data(), count)) damaged("a header segment runs past the end of the file");
        return bytes;
    }
    // Bytes [from, to) into the new file, a buffer at a time.
    void copyTo(ReplacementFile& out, uint64_t from, uint64_t to, Bytes& buffer) const {
        while (from < to) {
            std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), to - from));
            if (!read(from, buffer.data(), count)) damaged("the file changed while it was read");
            out.write(buffer.data(), count);
            from += count;
        }
    }

private:
    const InputFile& file_;
};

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

// The image with [from, to) replaced by piece, streamed from the original into the new file.
void replaceWith(ReplacementFile& out, const ImageBytes& image, uint64_t from, uint64_t to, const Bytes& piece) {
    Bytes buffer(static_cast<std::size_t>(std::min<uint64_t>(kCopyBuffer, std::max<uint64_t>(image.size(), 1))));
    image.copyTo(out, 0, from, buffer);
    out.write(piece.data(), piece.size());
    image.copyTo(out, to, image.size(), buffer);
    out.commit();
}

// A JPEG's header segments up to the first scan: where the last tag segment lies, and where a
// new one goes (after a leading JFIF segment, else right after the start-of-image marker).
struct JpegLayout {
    uint64_t insertAt = 2;
    uint64_t tagBegin = 0;
    uint64_t tagEnd = 0;  // 0: no tag segment
    Bytes payload;
};

JpegLayout jpegLayout(const ImageBytes& b) {
    uint8_t start[4] = {};
    if (!b.read(0, start, sizeof start) || start[0] != 0xFF || start[1] != 0xD8)
        notOfItsKind("no start-of-image marker");
    JpegLayout layout;
    uint64_t pos = 2;
    bool first = true;
    for (;;) {
        if (pos >= b.size() || b.at(pos) != 0xFF) damaged("a header segment does not begin with a marker");
        uint64_t m = pos + 1;
        while (m < b.size() && b.at(m) == 0xFF) ++m;  // fill bytes
        if (m >= b.size()) damaged("the header ends inside a marker");
        uint8_t marker = b.at(m);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xD8) damaged("no image data before the end of the image");
        if (m + 2 >= b.size()) damaged("the header ends inside a segment length");
        std::size_t length = std::size_t{b.at(m + 1)} << 8 | b.at(m + 2);
        if (length < 2 || m + 1 + length > b.size()) damaged("a header segment runs past the end of the file");
        if (marker == 0xDA) return layout;
        uint64_t data = m + 3;
        std::size_t dataLength = length - 2;
        uint64_t end = m + 1 + length;
        if (marker == 0xE0) {
            Bytes segment = b.range(data, dataLength);
            if (dataLength > kJpegTagIdentifier.size() &&
                std::memcmp(segment.data(), kJpegTagIdentifier.data(), kJpegTagIdentifier.size()) == 0) {
                // From the marker's own 0xFF: fill bytes before it stay.
                layout.tagBegin = m - 1;
                layout.tagEnd = end;
                layout.payload.assign(segment.begin() + static_cast<std::ptrdiff_t>(kJpegTagIdentifier.size()),
                                      segment.end());
            } else if (first && dataLength >= 5 && std::memcmp(segment.data(), "JFIF\0", 5) == 0) {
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

uint32_t bigEndian32(const uint8_t* b) {
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

// A PNG's chunk list, walked by the chunks' headers alone: where the last tag chunk lies, and
// where a new one goes (after IHDR).
struct PngLayout {
    uint64_t insertAt = 0;
    uint64_t tagBegin = 0;
    uint64_t tagEnd = 0;  // 0: no tag chunk
    Bytes payload;
};

PngLayout pngLayout(const ImageBytes& b) {
    std::array<uint8_t, 8> signature{};
    if (!b.read(0, signature.data(), signature.size()) || signature != kPngSignature) notOfItsKind("no PNG signature");
    PngLayout layout;
    uint64_t pos = kPngSignature.size();
    // Each chunk takes at least 12 bytes, so the walk ends.
    for (bool first = true;; first = false) {
        uint8_t header[8] = {};
        if (b.size() - pos < 12 || !b.read(pos, header, sizeof header)) damaged("the chunk list ends before IEND");
        uint32_t length = bigEndian32(header);
        if (length > 0x7FFFFFFFu || length > b.size() - pos - 12) damaged("a chunk runs past the end of the file");
        const uint8_t* type = header + 4;
        uint64_t end = pos + 12 + length;
        if (first) {
            if (std::memcmp(type, "IHDR", 4) != 0) damaged("the first chunk is not IHDR");
            layout.insertAt = end;
        } else if (std::equal(kPngTagType.begin(), kPngTagType.end(), type) && length > 0) {
            if (length > kMaxPngPayload) damaged("the stored tag chunk is longer than a tag");
            layout.tagBegin = pos;
            layout.tagEnd = end;
            layout.payload = b.range(pos + 8, length);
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

// Why the image's tag, as the reader takes it (the decoder's verdict on the whole image), is not
// the one requested; empty when it is.
std::string imageTagMismatch(const TagRequest& request, const TagPayload& payload) {
    if (payload.empty()) return "the new file holds no tag";
    if (request.optimized && payload.isOptimized() != *request.optimized) {
        return std::string("its optimized bit reads ") + (payload.isOptimized() ? "on" : "off");
    }
    if (request.settings.jpegQuality && payload.jpegQuality() != *request.settings.jpegQuality) {
        return "its JPEG quality reads " + std::to_string(payload.jpegQuality());
    }
    return {};
}

std::string imageReadBack(const TagRequest& request, const std::shared_ptr<const InputFile>& written, bool png) {
    TagPayload payload;
    try {
        FileInputStream stream(written);
        if (png) {
            RasterImage image(stream, DecodePNG, false);
            payload = image.tagPayload();
        } else {
            payload = readJpegTagByDecoding(stream);
        }
    } catch (const Exception& e) {
        return "the new image does not decode (" + e.fullText() + ")";
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return std::string("the new image does not decode (") + e.what() + ")";
    }
    return imageTagMismatch(request, payload);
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
    // The one open of the image: its header is walked, and its bytes copied, through it.
    std::shared_ptr<const InputFile> file = openNamedFile(request);
    ReplacementFile out(request.file, FileSystemOps::current(), file->descriptor());
    ImageBytes image(*file);
    JpegLayout layout = jpegLayout(image);
    Bytes payload = newPayload(request, layout.tagEnd != 0 ? &layout.payload : nullptr);
    if (payload.size() > kMaxJpegPayload) damaged("the stored tag is longer than a segment holds");
    Bytes segment = jpegTagSegment(payload);
    if (layout.tagEnd != 0) replaceWith(out, image, layout.tagBegin, layout.tagEnd, segment);
    else replaceWith(out, image, layout.insertAt, layout.insertAt, segment);
}

void writePngTag(const TagRequest& request, WriteOutcome& /*outcome*/) {
    std::shared_ptr<const InputFile> file = openNamedFile(request);
    ReplacementFile out(request.file, FileSystemOps::current(), file->descriptor());
    ImageBytes image(*file);
    PngLayout layout = pngLayout(image);
    Bytes chunk = pngTagChunk(newPayload(request, layout.tagEnd != 0 ? &layout.payload : nullptr));
    if (layout.tagEnd != 0) replaceWith(out, image, layout.tagBegin, layout.tagEnd, chunk);
    else replaceWith(out, image, layout.insertAt, layout.insertAt, chunk);
}

std::string readBackJpegTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    return imageReadBack(request, written, false);
}

std::string readBackPngTag(const TagRequest& request, const std::shared_ptr<const InputFile>& written) {
    return imageReadBack(request, written, true);
}

}  // namespace kq::tagwrite

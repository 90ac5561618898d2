#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/ScratchDir.h"

namespace kq::test {

enum class Encryption {
    kNone,
    kRc4_128,
    kAes256,
    kAes256UserPassword,  // needs the password "secret" to open
    kAes256NoCopying,     // opens, but denies content copying
    kRc4NoAccessibility,  // R3: 256-bit encryption cannot deny accessibility
};

// A small one-page PDF made with qpdf, shaped as the case needs.
struct PdfFixture {
    std::string version = "1.4";
    bool linearize = false;
    bool objectStreams = false;
    Encryption encryption = Encryption::kNone;
    std::optional<std::string> metadata;                    // the catalog's /Metadata stream, stored as given
    std::vector<std::pair<std::string, std::string>> info;  // key without "/", raw string bytes
    bool contentsNotAStream = false;                        // damage that qpdf carries into anything it writes
    std::size_t contentPadding = 0;                         // bytes of comment in the page content, for size
};

void writePdf(const std::filesystem::path& path, const PdfFixture& fixture);

// An XMP packet laid out as the toolkit writes it (CR LF), with the tag property when given.
std::string crlfPacket(const std::string& tagText = "");
std::string lfOnly(std::string text);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// The decoded /Metadata stream of a PDF, "" when there is none.
std::string metadataOf(const std::filesystem::path& path);
// Raw bytes of the Info entry, nullopt when absent.
std::optional<std::string> infoEntryOf(const std::filesystem::path& path, const std::string& key);
std::string pdfVersionOf(const std::filesystem::path& path);
bool isLinearized(const std::filesystem::path& path);
bool isEncrypted(const std::filesystem::path& path);

std::size_t countOf(const std::string& haystack, const std::string& needle);

std::filesystem::path testData(const std::string& relative);

}  // namespace kq::test

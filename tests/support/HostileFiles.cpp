/*
 * Builds files in memory that make a reader do work far out of proportion to their size: Word
 * packages, JPEG images and a PDF. The Word makers put generated XML between kHead and kTail and
 * pass it to wordPackage, which packs it by way of a temporary file. The JPEG makers start from
 * jpegHeader, add scan headers and as much data as the case needs. seedFiles gathers a named set,
 * and costFiles builds on that set with larger sizes.
 */
#include "support/HostileFiles.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

#include "support/TestArchive.h"

namespace kq::test::hostile {

namespace {

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/custom-properties\" "
    "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\">";
const std::string kTail = "</Properties>";

// Name and value go in unescaped, so callers must pass text without XML markup characters. Ids
// start at 2, as 0 and 1 are reserved in property sets.
std::string property(const std::string& name, const std::string& value, std::size_t pid) {
    return "<property fmtid=\"{D5CDD505-2E9C-101B-9397-08002B2CF9AE}\" pid=\"" + std::to_string(pid) + "\" name=\"" +
           name + "\"><vt:lpwstr>" + value + "</vt:lpwstr></property>";
}

std::string wordPackage(const std::string& custom) {
    const std::vector<ArchiveEntry> entries = {
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/docProps/custom.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.custom-properties+xml\"/></Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"word/document.xml\"/></Relationships>"},
        {"word/document.xml", "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"/>"},
        {"docProps/custom.xml", custom},
    };
    // mkstemp overwrites the six X's in place and creates the file, which reserves the name. The
    // descriptor is not needed after that, since writeArchive works by path.
    std::string path = (std::filesystem::temp_directory_path() / "kq-hostile-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    if (fd < 0) throw std::runtime_error("cannot make a temporary file");
    ::close(fd);
    writeArchive(path, entries);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// High byte first, as JPEG stores its numbers: 67 goes out as 00 43. Bits above the low 16 are
// dropped.
void put16(std::string& out, std::size_t value) {
    out += static_cast<char>((value >> 8) & 0xFF);
    out += static_cast<char>(value & 0xFF);
}

void marker(std::string& out, int code) {
    out += static_cast<char>(0xFF);
    out += static_cast<char>(code);
}

// Start of image, one quantisation table, a frame header and one-code DC and AC tables: every
// coefficient the scans hold is 0.
std::string jpegHeader(int frameMarker, uint16_t width, uint16_t height, int components) {
    std::string out;
    marker(out, 0xD8);
    marker(out, 0xDB);
    // A segment length counts its own two bytes but not the marker: 2 + 1 byte of precision and
    // table number + 64 entries = 67.
    put16(out, 2 + 1 + 64);
    out += '\0';
    out += std::string(64, '\1');
    marker(out, frameMarker);
    put16(out, 8 + 3 * static_cast<std::size_t>(components));
    out += '\x08';
    put16(out, height);
    put16(out, width);
    out += static_cast<char>(components);
    for (int c = 1; c <= components; ++c) {
        out += static_cast<char>(c);
        out += '\x11';
        out += '\0';
    }
    marker(out, 0xC4);
    put16(out, 2 + 2 * (1 + 16 + 1));
    // Each table has a single code, one bit long, for symbol 0. A 0 bit thus means no DC
    // difference or, in the AC table, end of block, which makes any run of zero bytes valid scan
    // data.
    for (char tableClass : {'\x00', '\x10'}) {
        out += tableClass;
        out += '\1';
        out += std::string(15, '\0');
        out += '\0';
    }
    return out;
}

// spectralEnd is 63 when the scan holds whole blocks (baseline) and 0 when it holds DC
// coefficients alone. The component ids must match those jpegHeader declared.
void scanHeader(std::string& out, int components, int spectralEnd) {
    marker(out, 0xDA);
    put16(out, 6 + 2 * static_cast<std::size_t>(components));
    out += static_cast<char>(components);
    for (int c = 1; c <= components; ++c) {
        out += static_cast<char>(c);
        out += '\0';
    }
    out += '\0';
    out += static_cast<char>(spectralEnd);
    out += '\0';
}

}  // namespace

std::string manyProperties(std::size_t count) {
    std::string body;
    for (std::size_t i = 0; i < count; ++i) body += property("p" + std::to_string(i), "x", i + 2);
    return wordPackage(kHead + body + kTail);
}

std::string deepNesting(std::size_t depth) {
    std::string open;
    std::string close;
    for (std::size_t i = 0; i < depth; ++i) {
        open += "<a>";
        close += "</a>";
    }
    return wordPackage(kHead + open + close + kTail);
}

std::string longAttribute(std::size_t length) {
    return wordPackage(kHead + property(std::string(length, 'A'), "x", 2) + kTail);
}

std::string longText(std::size_t length) {
    return wordPackage(kHead + property("x", std::string(length, 'A'), 2) + kTail);
}

std::string emptyScansJpeg(uint16_t side, int scans) {
    std::string out = jpegHeader(0xC2, side, side, 1);
    // Ten bytes a scan, yet a decoder that walks the blocks for each one has 2048 x 2048 = 4194304
    // of them to visit at side 16384.
    for (int i = 0; i < scans; ++i) scanHeader(out, 1, 0);
    marker(out, 0xD9);
    return out;
}

std::string oversizedJpeg(uint16_t width, uint16_t height, int components) {
    std::string out = jpegHeader(0xC0, width, height, components);
    scanHeader(out, components, 63);
    // 128 zero bits at two a block (DC, then end of block) last for 64 blocks, while a grey image
    // of 32768 x 32768 declares 4096 x 4096.
    out += std::string(16, '\0');
    return out;
}

std::string shortScanJpeg(uint16_t side, bool progressive, ScanEnd end) {
    std::string out = jpegHeader(progressive ? 0xC2 : 0xC0, side, side, 1);
    // A progressive scan cannot mix DC and AC coefficients, so this one stops at 0. At one bit a
    // block the 16 bytes below last for 128 blocks, against 64 in baseline.
    scanHeader(out, 1, progressive ? 0 : 63);
    out += std::string(16, '\0');
    if (end == ScanEnd::kMarker) marker(out, 0xD9);
    return out;
}

std::string fullScanJpeg(uint16_t side) {
    std::string out = jpegHeader(0xC2, side, side, 1);
    scanHeader(out, 1, 0);
    // Rounds up to whole blocks, then to whole bytes: side 20 gives 3 x 3 = 9 blocks, so 9 bits in
    // 2 bytes.
    std::size_t blocks = std::size_t{(side + 7u) / 8u} * ((side + 7u) / 8u);
    out += std::string((blocks + 7) / 8, '\0');
    marker(out, 0xD9);
    return out;
}

std::string damagedPdf(std::size_t bytes) {
    std::string out = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::size_t> offsets;
    // Notes the offset before appending, so an object's number is its place in offsets, counted
    // from 1. The references between the objects below depend on this order of calls.
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>");
    // Many short lines: rebuilding the table reads the file a line at a time.
    const std::string line = "0 0 m 100 100 l S\n";
    // Ends up to 17 bytes short of the size asked for, as a line has 18: 65536 gives 3640 lines,
    // 65520 bytes. The rest of the file more than makes up for it.
    std::string content;
    while (content.size() + line.size() <= bytes) content += line;
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    std::size_t table = out.size();
    out += "xref\n0 5\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        // A table entry must take exactly 20 bytes with its line end; the 21st holds the
        // terminator.
        char entry[21];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        out += entry;
    }
    // The offsets in the table are right and only startxref is off: seven bytes past the start of
    // the xref keyword lies the 5 of "0 5", so no table begins there.
    out += "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" + std::to_string(table + 7) + "\n%%EOF\n";
    return out;
}

std::vector<NamedFile> seedFiles() {
    return {
        {"many-properties.docx", manyProperties(10000)},
        {"deep-nesting.docx", deepNesting(80000)},
        {"long-attribute.docx", longAttribute(std::size_t{60} << 20)},
        {"long-text.docx", longText(std::size_t{15} << 20)},
        {"empty-scans.jpg", emptyScansJpeg(16384, 999)},
        {"oversized-grey.jpg", oversizedJpeg(32768, 32768, 1)},
        {"oversized-colour.jpg", oversizedJpeg(32768, 32768, 3)},
        {"marker-in-scan.jpg", shortScanJpeg(32768, false, ScanEnd::kMarker)},
        {"progressive-cut.jpg", shortScanJpeg(16384, true, ScanEnd::kDataRunsOut)},
        {"progressive-marker.jpg", shortScanJpeg(16384, true, ScanEnd::kMarker)},
        {"damaged.pdf", damagedPdf(std::size_t{64} << 10)},
    };
}

std::vector<NamedFile> costFiles() {
    std::vector<NamedFile> files = seedFiles();
    // Takes out damaged.pdf, which must therefore stay last in seedFiles; the 4 MiB one added
    // below stands in for it.
    files.pop_back();
    files.push_back({"many-properties-25000.docx", manyProperties(25000)});
    // Below the part's size cap, so that the attribute's own cap is what stops it.
    files.push_back({"long-attribute-15m.docx", longAttribute(std::size_t{15} << 20)});
    files.push_back({"damaged-4m.pdf", damagedPdf(std::size_t{4} << 20)});
    return files;
}

}  // namespace kq::test::hostile

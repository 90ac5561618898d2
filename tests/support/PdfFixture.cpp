/*
 * Makes one-page PDFs to order and reads back the parts a test wants to check. writePdf builds the
 * document in a QPDF object first, then sets up a QPDFWriter, and nothing is laid out until its
 * final write call. The query functions each open the file afresh through openPdf, so they see
 * what is on disk at that moment and share no state. The rest are plain helpers for XMP packets,
 * whole files and counting.
 */
#include "support/PdfFixture.h"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace kq::test {

void writePdf(const std::filesystem::path& path, const PdfFixture& fixture) {
    QPDF pdf;
    pdf.emptyPDF();
    // The newline comes on top of the padding: 5 gives a percent sign, four x's and a line end, 6
    // bytes in all. Zero is handled apart because 0 - 1 would wrap round to a huge length.
    std::string padding = fixture.contentPadding == 0 ? "" : "%" + std::string(fixture.contentPadding - 1, 'x') + "\n";
    QPDFObjectHandle content = pdf.newStream("BT /F1 12 Tf 72 720 Td (fixture) Tj ET\n" + padding);
    QPDFObjectHandle page = pdf.makeIndirectObject(QPDFObjectHandle::parse(
        "<< /Type /Page /MediaBox [0 0 612 792] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
        "/BaseFont /Helvetica >> >> >> >>"));
    // With contentsNotAStream the page points at a dictionary instead. The unused stream does not
    // reach the output, since the writer follows references from the trailer.
    page.replaceKey("/Contents", fixture.contentsNotAStream
                                     ? pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Damaged true >>"))
                                     : content);
    QPDFPageDocumentHelper(pdf).addPage(page, false);
    if (!fixture.info.empty()) {
        QPDFObjectHandle info = pdf.makeIndirectObject(QPDFObjectHandle::newDictionary());
        for (const auto& [key, value] : fixture.info) info.replaceKey("/" + key, QPDFObjectHandle::newString(value));
        pdf.getTrailer().replaceKey("/Info", info);
    }
    if (fixture.metadata) {
        QPDFObjectHandle metadata = pdf.newStream(*fixture.metadata);
        metadata.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
        metadata.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
        pdf.getRoot().replaceKey("/Metadata", metadata);
    }
    QPDFWriter writer(pdf, path.c_str());
    // A fixed /ID in place of a generated one, so that it does not differ from run to run.
    writer.setStaticID(true);
    // The padding is there for its size.
    if (fixture.contentPadding != 0) writer.setCompressStreams(false);
    // Only a lower bound: the writer raises it when a feature needs more, so "1.4" with object
    // streams comes out as 1.5.
    writer.setMinimumPDFVersion(fixture.version);
    writer.setLinearization(fixture.linearize);
    if (fixture.objectStreams) writer.setObjectStreamMode(qpdf_o_generate);
    // The first flags stand for accessibility, then content extraction, which is why
    // kRc4NoAccessibility has false in first place and kAes256NoCopying in second. The extra last
    // flag of the R6 calls encrypts the metadata too.
    switch (fixture.encryption) {
        case Encryption::kNone: break;
        case Encryption::kRc4_128:
            writer.setR3EncryptionParametersInsecure("", "owner", true, true, true, true, true, true, qpdf_r3p_full);
            break;
        case Encryption::kAes256:
            writer.setR6EncryptionParameters("", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
            break;
        case Encryption::kAes256UserPassword:
            writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full,
                                             true);
            break;
        case Encryption::kAes256NoCopying:
            writer.setR6EncryptionParameters("", "owner", true, false, true, true, true, true, qpdf_r3p_full, true);
            break;
        case Encryption::kRc4NoAccessibility:
            writer.setR3EncryptionParametersInsecure("", "owner", false, true, true, true, true, true, qpdf_r3p_full);
            break;
    }
    writer.write();
}

// The namespace declaration and the property that uses its prefix are both written or both left
// out; one without the other would break or clutter the XML. tagText goes in unescaped, so it must
// already be valid XML text.
std::string crlfPacket(const std::string& tagText) {
    std::string packet =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\r\n"
        "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\r\n"
        " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\r\n"
        "  <rdf:Description rdf:about=\"\"\r\n"
        "    xmlns:dc=\"http://purl.org/dc/elements/1.1/\"";
    if (!tagText.empty()) packet += "\r\n    xmlns:kqvlPDF=\"http://ns.trimora.com/pdf/tagging/\"";
    packet += ">\r\n   <dc:format>application/pdf</dc:format>\r\n";
    if (!tagText.empty()) packet += "   <kqvlPDF:kqvlTag>" + tagText + "</kqvlPDF:kqvlTag>\r\n";
    packet +=
        "  </rdf:Description>\r\n"
        " </rdf:RDF>\r\n"
        "</x:xmpmeta>\r\n"
        "<?xpacket end=\"w\"?>";
    return packet;
}

// Drops lone carriage returns as well as those before a line feed.
std::string lfOnly(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state and makes the write do nothing, so this
    // check covers both.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// Object handles read their data through the QPDF, so callers keep the returned pointer until they
// have copied out what they need.
std::unique_ptr<QPDF> openPdf(const std::filesystem::path& path) {
    auto pdf = std::make_unique<QPDF>();
    pdf->setSuppressWarnings(true);
    pdf->processFile(path.c_str(), "");
    return pdf;
}

}  // namespace

std::string metadataOf(const std::filesystem::path& path) {
    auto pdf = openPdf(path);
    QPDFObjectHandle metadata = pdf->getRoot().getKey("/Metadata");
    if (!metadata.isStream()) return {};
    // Undoes general filters such as Flate, so the result compares with the bytes given to
    // writePdf.
    auto data = metadata.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
}

std::optional<std::string> infoEntryOf(const std::filesystem::path& path, const std::string& key) {
    auto pdf = openPdf(path);
    QPDFObjectHandle info = pdf->getTrailer().getKey("/Info");
    // getKey gives a null object for a missing key, so an absent entry and one of another type
    // both end up as nullopt.
    if (!info.isDictionary() || !info.getKey("/" + key).isString()) return std::nullopt;
    return info.getKey("/" + key).getStringValue();
}

std::string pdfVersionOf(const std::filesystem::path& path) { return openPdf(path)->getPDFVersion(); }
bool isLinearized(const std::filesystem::path& path) { return openPdf(path)->isLinearized(); }
bool isEncrypted(const std::filesystem::path& path) { return openPdf(path)->isEncrypted(); }

// Moves on by one character after a match, so overlapping ones count: "aa" is found twice in
// "aaa".
std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

// An absolute path replaces the data folder instead of being joined to it.
std::filesystem::path testData(const std::string& relative) {
    return std::filesystem::path(KQ_TEST_DATA_DIR) / relative;
}

}  // namespace kq::test

#include "tools/kqtagscan/TagCheck.h"

#include <charconv>
#include <cstdint>

#include "filetag/FileTagOLE.h"
#include "kqpdf/KQPDFTag.h"
#include "report/ReportColumns.h"

namespace kq::scan {

namespace {

constexpr std::string_view kCsvLineEnd = "\r\n";

std::optional<std::int64_t> number(const std::map<int, std::string>& values, int column) {
    auto found = values.find(column);
    if (found == values.end()) return std::nullopt;
    const std::string& text = found->second;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// An Info entry that is empty is not a copy: readers fall through to the XMP property.
std::optional<bool> pdfCopiesDisagree(const std::shared_ptr<const InputFile>& file) {
    pdf::KQPDFTag tag;
    std::string info;
    std::string xmp;
    if (!tag.started() || !tag.readStoredCopies(file, info, xmp)) return std::nullopt;
    return !info.empty() && !xmp.empty() && info != xmp;
}

// .docx and the other packages keep the tag once; they do not open as compound files.
std::optional<bool> compoundCopiesDisagree(const InputFile& file) {
    filetag::FileTagOLE::StoredCopies copies = filetag::FileTagOLE::readStoredCopies(file);
    return copies.blob && copies.text && *copies.blob != *copies.text;
}

std::string_view csvAnswer(const std::optional<bool>& answer) {
    if (!answer) return "";
    return *answer ? "Y" : "N";
}

std::string jsonAnswer(std::string_view key, const std::optional<bool>& answer) {
    if (!answer) return {};
    return ",\"" + std::string(key) + "\":" + (*answer ? "true" : "false");
}

}  // namespace

TagCheck checkTag(const std::shared_ptr<const InputFile>& file, kinds::ExtensionKind kind,
                  const std::map<int, std::string>& values) {
    TagCheck check;
    auto optimized = values.find(report::kOptimized);
    if (optimized == values.end() || optimized->second != "Y") return check;
    auto last = number(values, report::kLastOptimizedSize);
    auto current = number(values, report::kCurrentSize);
    if (last && current) check.changedSinceOptimized = *last != *current;
    if (file == nullptr) return check;
    try {
        if (kind == kinds::ExtensionKind::kPdf) check.copiesDisagree = pdfCopiesDisagree(file);
        else if (kinds::isOffice(kind)) check.copiesDisagree = compoundCopiesDisagree(*file);
    } catch (...) {
        // Not a compound file, or it changed since the row was read: no answer.
    }
    return check;
}

std::string withCheckHeader(OutputFormat format, std::string header) {
    if (format != OutputFormat::kCsv || !header.ends_with(kCsvLineEnd)) return header;
    header.resize(header.size() - kCsvLineEnd.size());
    header += ",Changed Since Optimized,Copies Disagree";
    header += kCsvLineEnd;
    return header;
}

// Rows are our own formatter's: a CSV line ends in CRLF and a JSON line in "}\n".
std::string withCheckFields(OutputFormat format, std::string row, const TagCheck& check) {
    if (format == OutputFormat::kCsv && row.ends_with(kCsvLineEnd)) {
        row.resize(row.size() - kCsvLineEnd.size());
        row += ',';
        row += csvAnswer(check.changedSinceOptimized);
        row += ',';
        row += csvAnswer(check.copiesDisagree);
        row += kCsvLineEnd;
    } else if (format == OutputFormat::kJsonl && row.ends_with("}\n")) {
        row.resize(row.size() - 2);
        row += jsonAnswer("changed_since_optimized", check.changedSinceOptimized);
        row += jsonAnswer("copies_disagree", check.copiesDisagree);
        row += "}\n";
    }
    return row;
}

}  // namespace kq::scan

/*
 * Fills the row of a PDF from one call that delivers settings, size and version together. Without
 * a tag only the name columns are written, and failure_ holds what the call reported.
 */
#include "report/FileTagReader.h"

#include <cstdint>
#include <string>

#include "report/PdfTagSource.h"
#include "report/ReportColumns.h"

namespace kq::report {

void FileTagReader::readPdf() {
    try {
        writeNameColumns();
        if (!file()) return;
        PDFSettingsInfo settings{};
        int64_t lastOptimizedSize = 0;
        PDFVersionInfo version{};
        if (!readPdfTag(file_, settings, lastOptimizedSize, version, failure_)) return;
        writeCurrentSize();
        values_[report::kOptimized] = "Y";
        // All four are marked before the first conversion, so a throw below leaves "<error>" in
        // each column not yet reached. The version is not among them and would stay empty.
        for (int key :
             {report::kLastOptimizedSize, report::kAllowResizing, report::kAllowJpeg, report::kDeletePieceInfo}) {
            values_[key] = report::kErrorValue;
        }
        values_[report::kVersion] = versionText(version.major, version.minor, version.build, version.server, true);
        values_[report::kLastOptimizedSize] = std::to_string(lastOptimizedSize);
        values_[report::kAllowResizing] = switchText(settings.allowResizing);
        values_[report::kAllowJpeg] = switchText(settings.allowJPEG);
        values_[report::kDeletePieceInfo] = switchText(settings.deletePieceInfo);
    } catch (...) {
        absorbFailure();
    }
}

}  // namespace kq::report

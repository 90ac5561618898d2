/*
 * Fills the row of an Office document from its tag accessor. The name columns come first, so a
 * file that cannot be opened still has them. Version, last optimized size and settings are then
 * read as separate records, and one that is absent leaves its columns unset without stopping the
 * next. An exception ends the reading, but what is already in values_ stays.
 */
#include "report/FileTagReader.h"

#include <memory>

#include "common/Exception.h"
#include "report/OfficeTagSource.h"
#include "report/ReportColumns.h"

namespace kq::report {

void FileTagReader::readOffice() {
    try {
        writeNameColumns();
        if (!file()) return;
        OfficeTag opened = openOfficeTag(file_);
        // The member keeps the library in use beyond this call, while the local tag is destroyed
        // when the try block is left.
        officeLibraryUse_ = opened.libraryUse;
        std::shared_ptr<filetag::IFileTag> tag = std::move(opened.tag);
        if (!tag) return;

        filetag::IFileTag::VersionInfo version;
        if (tag->getVersion(version)) {
            writeCurrentSize();
            values_[report::kOptimized] = "Y";
            // Stands in the column until versionText returns: if that throws, the row shows
            // "<error>" instead of an empty version.
            values_[report::kVersion] = report::kErrorValue;
            values_[report::kVersion] = versionText(version.major, version.minor, version.build, version.server, false);
        }

        filetag::IFileTag::LastOptimizedSize size;
        if (tag->getLastOptimizedSize(size)) {
            values_[report::kLastOptimizedSize] = report::kErrorValue;
            values_[report::kLastOptimizedSize] = std::to_string(size.size);
        }

        filetag::IFileTag::SettingsInfo settings;
        // No placeholder here, so a throw while the settings are read leaves these columns empty.
        if (tag->getSettings(settings)) {
            values_[report::kCrop] = switchText(settings.crop);
            values_[report::kFlatten] = switchText(settings.flatten);
            values_[report::kAllowResizing] = switchText(settings.allowResizing);
            values_[report::kDpi] = numberText(settings.dpi);
            values_[report::kTargetWidth] = numberText(settings.targetWidth);
            values_[report::kTargetHeight] = numberText(settings.targetHeight);
            values_[report::kAllowJpeg] = switchText(settings.allowJPEG);
            values_[report::kJpegQuality] = numberText(settings.jpegQuality);
        }
    } catch (const TempFileCreationException& failure) {
        // Not the document's fault: the row is short, and the user is told why.
        noteTemporaryFileFailure(failure);
    } catch (...) {
        // An unreadable document shows what was read before the failure.
        absorbFailure();
    }
}

}  // namespace kq::report

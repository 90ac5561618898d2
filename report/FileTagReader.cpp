#include "report/FileTagReader.h"

#include <array>
#include <string_view>
#include <utility>

#include "common/Exception.h"
#include "common/PathText.h"
#include "report/ReportColumns.h"

namespace kq::report {

namespace {

// A CSV field (RFC 4180): a quote inside is doubled, so that no name, whatever its bytes (quotes,
// commas, line breaks), can end its field early and forge columns or rows.
std::string quoted(const std::string& text) {
    std::string field = report::kQuote;
    field.reserve(text.size() + 2);
    for (char c : text) {
        field += c;
        if (c == '"') field += '"';
    }
    field += report::kQuote;
    return field;
}

}  // namespace

// The last component as the platform splits paths (at a backslash too, on Windows).
kinds::ExtensionKind extensionKind(const std::filesystem::path& path) {
    return kinds::kindOfPath(pathText(path.filename()));
}

FileTagReader::FileTagReader(const std::filesystem::path& path)
    : FileTagReader(path, extensionKind(path), ImageReading{}) {}

FileTagReader::FileTagReader(std::filesystem::path path, std::shared_ptr<const InputFile> file,
                             kinds::ExtensionKind kind, ImageReading images)
    : FileTagReader(std::move(path), kind, images, std::move(file), true) {}

FileTagReader::FileTagReader(std::filesystem::path path, kinds::ExtensionKind kind, ImageReading images)
    : FileTagReader(std::move(path), kind, images, nullptr, false) {}

FileTagReader::FileTagReader(std::filesystem::path path, kinds::ExtensionKind kind, ImageReading images,
                             std::shared_ptr<const InputFile> file, bool fileGiven)
    : path_(std::move(path)), file_(std::move(file)), fileTried_(fileGiven), images_(images) {
    try {
        const kinds::KindRow* row = kinds::rowOf(kind);
        switch (row != nullptr ? row->reader : kinds::Reader::kNone) {
            case kinds::Reader::kOffice: readOffice(); break;
            case kinds::Reader::kJpeg: readJpeg(); break;
            case kinds::Reader::kPdf: readPdf(); break;
            case kinds::Reader::kPng:
                if (images_.png) readPng();
                break;
            case kinds::Reader::kNone: break;
        }
    } catch (...) {
        // Each branch absorbs its own failures; this guards the library start-up.
        absorbFailure();
    }
}

void FileTagReader::absorbFailure() noexcept {
    try {
        // A failure that the branch's own reading met first wins over what ended the branch.
        if (failure_ == ReadFailure::kNone) failure_ = currentReadFailure(ReadFailure::kDamaged);
    } catch (...) {
        failure_ = ReadFailure::kDamaged;
    }
}

TagStatus FileTagReader::status() const {
    // A row cut short for want of a temporary file says nothing of the file's tag either.
    if (failure_ != ReadFailure::kNone || !problems_.empty()) return TagStatus::kUnreadable;
    auto optimized = values_.find(report::kOptimized);
    return optimized != values_.end() && optimized->second == "Y" ? TagStatus::kTagged : TagStatus::kUntagged;
}

FileTagReader::~FileTagReader() = default;

std::string FileTagReader::rowText() const { return report::joinRow(values_); }

const std::shared_ptr<const InputFile>& FileTagReader::file() {
    if (!fileTried_) {
        fileTried_ = true;
        try {
            file_ = std::make_shared<InputFile>(path_);
        } catch (...) {
            // Missing, unreadable or refused: the row keeps only what does not need the file.
            failure_ = currentReadFailure(ReadFailure::kNotOfItsKind);
        }
    }
    return file_;
}

std::map<int, std::string> FileTagReader::nameColumns(const std::filesystem::path& path) {
    std::map<int, std::string> columns = {{report::kDirectory, report::kErrorValue},
                                          {report::kName, report::kErrorValue}};
    try {
        columns[report::kDirectory] = quoted(pathText(path.parent_path()));
        columns[report::kName] = quoted(pathText(path.filename()));
    } catch (...) {}
    return columns;
}

void FileTagReader::writeNameColumns() {
    values_[report::kDirectory] = report::kErrorValue;
    values_[report::kName] = report::kErrorValue;
    try {
        for (auto& [column, text] : nameColumns(path_)) values_[column] = std::move(text);
    } catch (...) {}
}

void FileTagReader::noteTemporaryFileFailure(const Exception& failure) {
    Failure problem = failureOf(failure);
    problem.what = "cannot make a temporary file";
    problems_.push_back(std::move(problem));
}

// The size of the file that was read, as it was opened.
void FileTagReader::writeCurrentSize() {
    values_[report::kCurrentSize] = file_ ? std::to_string(file_->size()) : report::kErrorValue;
}

std::string FileTagReader::numberText(int32_t value) { return std::to_string(value); }

std::string FileTagReader::switchText(bool value) { return value ? "on" : "off"; }

std::string FileTagReader::versionText(int32_t major, int32_t minor, int32_t build, bool server, bool pdf) {
    // The desktop edition's internal build 7.9.9 is released as 7.0.5.
    if (!server && major == 7 && minor == 9 && build == 9) {
        minor = 0;
        build = 5;
    }
    bool unknownProduct = pdf && !server && major == 5;
    std::string text = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + " ";
    if (unknownProduct) text += "(Unknown product)";
    else if (server) text += " server";
    else text += " desktop";
    return text;
}

}  // namespace kq::report

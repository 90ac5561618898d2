/*
 * Keeps each tag record as a text property among the package's custom properties. load() opens the
 * archive and decodes the properties it finds; write() encodes the records present, saves them
 * into the archive, commits it and opens the result anew, so the accessor can go on being used.
 */
#include "filetag/FileTagOOXML.h"

#include "filetag/TagEncoding.h"
#include "zip/LibzipArchive.h"

namespace kq::filetag {

FileTagOOXML::FileTagOOXML(std::filesystem::path path) : FileTagBase(std::move(path)) {}

// The base is built before file_, so the path is read before the pointer is moved from.
FileTagOOXML::FileTagOOXML(std::shared_ptr<const InputFile> file) : FileTagBase(file->path()), file_(std::move(file)) {}

FileTagOOXML::~FileTagOOXML() {
    properties_.reset();
    archive_.reset();
}

void FileTagOOXML::openPackage() {
    // properties_ refers to *archive_ and has to go before the archive is replaced.
    properties_.reset();
    archive_ = file_ ? std::make_shared<zip::LibzipArchive>(file_) : std::make_shared<zip::LibzipArchive>(path());
    properties_ = std::make_shared<CustomProperties>(*archive_);
}

void FileTagOOXML::load() {
    openPackage();
    auto textOf = [](const std::shared_ptr<CustomProperty>& property) -> const std::string* {
        return property->type == kTextType ? &property->value : nullptr;
    };
    if (const std::string* text = textOf(properties_->getProperty(kVersionProperty))) {
        // Text that does not decode leaves the record absent, as a missing property does.
        if (auto version = tagcodec::versionFromText(*text)) version_ = std::make_shared<VersionInfo>(*version);
    }
    if (const std::string* text = textOf(properties_->getProperty(kLastOptimizedProperty))) {
        if (auto size = tagcodec::sizeFromText(*text)) lastOptimizedSize_ = std::make_shared<LastOptimizedSize>(*size);
    }
    if (properties_->hasProperty(kSettingsProperty)) {
        if (const std::string* text = textOf(properties_->getProperty(kSettingsProperty))) {
            if (auto settings = tagcodec::settingsFromHex(*text)) settings_ = std::make_shared<SettingsInfo>(*settings);
        }
    }
    loaded_ = true;
}

void FileTagOOXML::write() {
    // The setters load first, so an accessor never loaded has nothing to store.
    if (!loaded_) return;
    auto store = [this](const char* name, std::string text) {
        std::shared_ptr<CustomProperty> property = properties_->getProperty(name);
        property->type = kTextType;
        property->value = std::move(text);
    };
    // An absent record leaves its property in the package as it was read.
    if (version_) store(kVersionProperty, tagcodec::versionToText(*version_));
    if (lastOptimizedSize_) store(kLastOptimizedProperty, tagcodec::sizeToText(*lastOptimizedSize_));
    if (settings_) store(kSettingsProperty, tagcodec::settingsToHex(*settings_));
    properties_->save();
    archive_->commit(true);
    // The file read is replaced; what follows reads the new one.
    file_.reset();
    openPackage();
}

}  // namespace kq::filetag

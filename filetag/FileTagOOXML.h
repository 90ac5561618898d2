#pragma once

#include <filesystem>
#include <memory>

#include "common/InputFile.h"
#include "filetag/CustomProperties.h"
#include "filetag/FileTagBase.h"
#include "zip/ZipCompression.h"

namespace kq::filetag {

// The tag of an OOXML package, kept as three text-typed custom document properties.
class FileTagOOXML final : public FileTagBase {
public:
    static constexpr const char* kVersionProperty = "TrimoraVersion";
    static constexpr const char* kLastOptimizedProperty = "TrimoraLastOptimized";
    static constexpr const char* kSettingsProperty = "TrimoraSettings";
    static constexpr const char* kTextType = "lpwstr";

    explicit FileTagOOXML(std::filesystem::path path);
    // Reads that open file; a write() rewrites its path.
    explicit FileTagOOXML(std::shared_ptr<const InputFile> file);
    ~FileTagOOXML() override;

    // Stores the present records, writes the package back over its file and reopens it.
    // Absent records leave their properties as they are; nothing is written before a load.
    void write() override;

protected:
    void load() override;

private:
    void openPackage();

    // Declared before the properties, which use it, so that it is destroyed after them.
    std::shared_ptr<const InputFile> file_;
    std::shared_ptr<zip::ZipCompression> archive_;
    std::shared_ptr<CustomProperties> properties_;
    bool loaded_ = false;
};

}  // namespace kq::filetag

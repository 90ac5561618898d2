#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "common/ReplacementFile.h"
#include "filetag/IFileTag.h"

namespace kq::tagwrite {

// Settings fields named on the command line; the others keep their stored values.
struct SettingsChanges {
    std::optional<bool> crop;
    std::optional<bool> flatten;
    std::optional<bool> allowResizing;
    std::optional<bool> allowJPEG;
    std::optional<int32_t> jpegQuality;
    std::optional<int32_t> dpi;
    std::optional<int32_t> targetWidth;
    std::optional<int32_t> targetHeight;

    bool any() const {
        return crop || flatten || allowResizing || allowJPEG || jpegQuality || dpi || targetWidth || targetHeight;
    }
    void applyTo(filetag::IFileTag::SettingsInfo& settings) const;
};

// Fields that only a PDF's tag keeps; the edition is recorded with the fixed version 7.9.9.
struct PdfChanges {
    std::optional<bool> server;
    std::optional<int32_t> level;
    std::optional<int32_t> amount;
    std::optional<bool> deletePieceInfo;

    bool any() const { return server || level || amount || deletePieceInfo; }
};

// What one run asks to write: only the records and fields that options name change.
struct TagRequest {
    std::filesystem::path file;
    std::optional<filetag::IFileTag::VersionInfo> version;
    std::optional<filetag::IFileTag::LastOptimizedSize> lastOptimizedSize;
    SettingsChanges settings;
    PdfChanges pdf;
    // An image tag's optimized bit; its JPEG quality is settings.jpegQuality.
    std::optional<bool> optimized;
    // What the rewrite may give up; by default it keeps owner, group and hard links or refuses.
    ReplacementOptions replacement;
    // A PDF is written as an incremental update, as a signed one always is.
    bool incremental = false;
    // A signed file that the write cannot keep signed is written anyway, breaking its signature.
    bool breakSignatures = false;
    // The file's path resolved by the program, its links checked; null until then.
    std::shared_ptr<const TrustedPath> resolved;

    bool changesSomething() const { return version || lastOptimizedSize || settings.any() || pdf.any() || optimized; }
};

}  // namespace kq::tagwrite

#pragma once

#include <cstdint>

namespace kq::filetag {

// Reads and writes the optimization tag of one Office document, whatever its container.
// Every get and set first loads the tag from the document (once); loading failures propagate.
class IFileTag {
public:
    struct LastOptimizedSize {
        int64_t size = 0;
        friend bool operator==(const LastOptimizedSize&, const LastOptimizedSize&) = default;
    };

    struct VersionInfo {
        int32_t major = 0;
        int32_t minor = 0;
        int32_t build = 0;
        bool server = false;
        friend bool operator==(const VersionInfo&, const VersionInfo&) = default;
    };

    struct SettingsInfo {
        bool allowJPEG = false;
        bool allowResizing = false;
        bool crop = false;
        bool flatten = false;
        int32_t jpegQuality = 0;
        int32_t targetWidth = 0;
        int32_t targetHeight = 0;
        int32_t dpi = 0;
        friend bool operator==(const SettingsInfo&, const SettingsInfo&) = default;
    };

    virtual ~IFileTag() = default;
    virtual void setLastOptimizedSize(const LastOptimizedSize& value) = 0;
    // Each get copies the record and returns true when the document holds it.
    virtual bool getLastOptimizedSize(LastOptimizedSize& value) = 0;
    // Stores every present record in the document.
    virtual void write() = 0;
    virtual void setSettings(const SettingsInfo& value) = 0;
    virtual bool getSettings(SettingsInfo& value) = 0;
    virtual void setVersion(const VersionInfo& value) = 0;
    virtual bool getVersion(VersionInfo& value) = 0;
};

}  // namespace kq::filetag

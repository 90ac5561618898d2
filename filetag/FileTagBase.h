#pragma once

#include <filesystem>
#include <memory>

#include "filetag/IFileTag.h"

namespace kq::filetag {

// The state and get/set contract that every container's accessor shares: the document path,
// three optional records, and loading on first use. Subclasses read and write the container.
class FileTagBase : public IFileTag {
public:
    explicit FileTagBase(std::filesystem::path path) : path_(std::move(path)) {}

    void setLastOptimizedSize(const LastOptimizedSize& value) override;
    bool getLastOptimizedSize(LastOptimizedSize& value) override;
    void setSettings(const SettingsInfo& value) override;
    bool getSettings(SettingsInfo& value) override;
    void setVersion(const VersionInfo& value) override;
    bool getVersion(VersionInfo& value) override;

protected:
    // Reads the records from the document; called until it first succeeds.
    virtual void load() = 0;
    void ensureLoaded();

    const std::filesystem::path& path() const { return path_; }

    std::shared_ptr<LastOptimizedSize> lastOptimizedSize_;
    std::shared_ptr<SettingsInfo> settings_;
    std::shared_ptr<VersionInfo> version_;

private:
    std::filesystem::path path_;
    bool loaded_ = false;
};

}  // namespace kq::filetag

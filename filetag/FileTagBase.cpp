#include "filetag/FileTagBase.h"

namespace kq {

namespace {

template <typename Record>
void assign(std::shared_ptr<Record>& slot, const Record& value) {
    if (!slot) slot = std::make_shared<Record>();
    *slot = value;
}

template <typename Record>
bool copyOut(const std::shared_ptr<Record>& slot, Record& value) {
    if (!slot) return false;
    value = *slot;
    return true;
}

}  // namespace

void FileTagBase::EnsureLoaded() {
    if (loaded_) return;
    Load();
    loaded_ = true;
}

void FileTagBase::SetLastOptimizedSize(const LastOptimizedSize& value) {
    EnsureLoaded();
    assign(lastOptimizedSize_, value);
}

bool FileTagBase::GetLastOptimizedSize(LastOptimizedSize& value) {
    EnsureLoaded();
    return copyOut(lastOptimizedSize_, value);
}

void FileTagBase::SetSettings(const SettingsInfo& value) {
    EnsureLoaded();
    assign(settings_, value);
}

bool FileTagBase::GetSettings(SettingsInfo& value) {
    EnsureLoaded();
    return copyOut(settings_, value);
}

void FileTagBase::SetVersion(const VersionInfo& value) {
    EnsureLoaded();
    assign(version_, value);
}

bool FileTagBase::GetVersion(VersionInfo& value) {
    EnsureLoaded();
    return copyOut(version_, value);
}

}  // namespace kq

/*
 * Keeps the three tag records as optional shared pointers, null meaning absent, and copies values
 * in and out of them. Every getter and setter first runs the subclass's load() until one call has
 * returned without throwing.
 */
#include "filetag/FileTagBase.h"

namespace kq::filetag {

namespace {

template <typename Record>
void assign(std::shared_ptr<Record>& slot, const Record& value) {
    if (!slot) slot = std::make_shared<Record>();
    *slot = value;
}

template <typename Record>
bool copyOut(const std::shared_ptr<Record>& slot, Record& value) {
    // The caller's value keeps its old content when there is no record.
    if (!slot) return false;
    value = *slot;
    return true;
}

}  // namespace

void FileTagBase::ensureLoaded() {
    if (loaded_) return;
    load();
    loaded_ = true;
}

// Loading first keeps a later load() from replacing the value set here with the stored one.
void FileTagBase::setLastOptimizedSize(const LastOptimizedSize& value) {
    ensureLoaded();
    assign(lastOptimizedSize_, value);
}

bool FileTagBase::getLastOptimizedSize(LastOptimizedSize& value) {
    ensureLoaded();
    return copyOut(lastOptimizedSize_, value);
}

void FileTagBase::setSettings(const SettingsInfo& value) {
    ensureLoaded();
    assign(settings_, value);
}

bool FileTagBase::getSettings(SettingsInfo& value) {
    ensureLoaded();
    return copyOut(settings_, value);
}

void FileTagBase::setVersion(const VersionInfo& value) {
    ensureLoaded();
    assign(version_, value);
}

bool FileTagBase::getVersion(VersionInfo& value) {
    ensureLoaded();
    return copyOut(version_, value);
}

}  // namespace kq::filetag

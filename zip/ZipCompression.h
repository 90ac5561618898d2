#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/TempFile.h"

namespace kq::zip {

// The archive interface through which OOXML packages are inspected and rewritten. Entry names
// are UTF-8 with "/" separators, as stored in the package ("docProps/custom.xml").
class ZipCompression {
public:
    virtual ~ZipCompression() = default;

    // Replaces the stored path, then opens (which does nothing while an archive is open).
    virtual void openPath(const std::filesystem::path& path) = 0;
    // Opens the archive at the stored path; nothing if already open.
    virtual void open() = 0;
    // True when the archive or the staged entries hold the name.
    virtual bool hasEntry(const std::string& name) = 0;
    // Entries in the archive; staged entries are not counted.
    virtual int entryCount() = 0;
    // Writes the entry's bytes into the destination file.
    virtual void extractEntry(const std::string& name, const TempFile& destination) = 0;
    virtual void renameEntry(const std::string& oldName, const std::string& newName) = 0;
    // Removes the entry from the archive and from the staged entries; an absent name is no error.
    virtual void deleteEntry(const std::string& name) = 0;
    // Stages a copy of the file as the entry's content; an entry already in the archive is kept.
    virtual void addEntry(const std::filesystem::path& source, const std::string& name) = 0;
    // Deletes, then adds.
    virtual void replaceEntry(const std::filesystem::path& source, const std::string& name) = 0;
    // Names of the archive's entries that are not directories, in archive order.
    virtual void listEntries(std::vector<std::string>& names) = 0;
    // Notifications for implementations that batch their work; callers make them at the
    // points they name.
    virtual void afterPartsAdded() = 0;
    virtual void afterRead() = 0;
    virtual void afterWrite() = 0;
    // Writes staged entries missing from the archive, saves the archive over its file and
    // closes it. With setEntryTimes, the written entries get their staged times.
    virtual void commit(bool setEntryTimes) = 0;
    virtual bool isPasswordProtected() = 0;
    virtual bool isEncrypted() = 0;
};

}  // namespace kq::zip

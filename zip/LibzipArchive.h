#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/InputFile.h"
#include "common/TempFile.h"
#include "zip/ZipCompression.h"

struct zip;

namespace kq::zip {

// ZipCompression over libzip, with an overlay of staged entries: every entry extracted from the
// archive or added from a file is kept in a private temporary file, keyed by name. Reads see the
// staged copy first; commit() writes staged entries missing from the archive and saves it.
//
// The file is opened once, as an InputFile (the caller's, or one opened from the path on the
// first open); the archive is read through it, read-only, and turned writable (through the same
// open file) only when something is to change, so reading never needs write access and never
// writes. commit() writes the new archive through a ReplacementFile bound to the file that was
// read; a symbolic link is resolved, so its target is rewritten.
class LibzipArchive final : public ZipCompression {
public:
    // Local civil time of an entry, as the ZIP format's DOS fields hold it.
    struct EntryTime {
        uint16_t year = 1980;
        uint16_t month = 1;
        uint16_t day = 1;
        uint16_t hour = 0;
        uint16_t minute = 0;
        uint16_t second = 0;
        friend bool operator==(const EntryTime&, const EntryTime&) = default;
    };

    // The largest entry that extraction inflates. XML parts are far smaller in real packages, and
    // a parsed part costs several times its size in memory, so their bound is tighter; both stop
    // archives that inflate without end.
    static constexpr uint64_t kMaxXmlEntrySize = 16ull << 20;
    static constexpr uint64_t kMaxEntrySize = 1ull << 30;

    explicit LibzipArchive(std::filesystem::path path);
    // Reads that open file; its path is the one a commit rewrites.
    explicit LibzipArchive(std::shared_ptr<const InputFile> file);
    ~LibzipArchive() override;
    LibzipArchive(const LibzipArchive&) = delete;
    LibzipArchive& operator=(const LibzipArchive&) = delete;

    void openPath(const std::filesystem::path& path) override;
    void open() override;
    bool hasEntry(const std::string& name) override;
    int entryCount() override;
    void extractEntry(const std::string& name, const TempFile& destination) override;
    void renameEntry(const std::string& oldName, const std::string& newName) override;
    void deleteEntry(const std::string& name) override;
    void addEntry(const std::filesystem::path& source, const std::string& name) override;
    void replaceEntry(const std::filesystem::path& source, const std::string& name) override;
    void listEntries(std::vector<std::string>& names) override;
    void afterPartsAdded() override {}
    void afterRead() override {}
    void afterWrite() override {}
    void commit(bool setEntryTimes) override;
    bool isPasswordProtected() override;
    bool isEncrypted() override;

    // True when the name ends in ".xml", ".vml" or ".rels", ignoring ASCII case.
    static bool isXmlLike(const std::string& name);

private:
    struct StagedEntry {
        std::unique_ptr<TempFile> content;
        EntryTime time;
    };
    struct ArchiveCloser {
        void operator()(struct zip* archive) const;
    };

    std::optional<uint64_t> locate(const std::string& name) const;
    void makeWritable();
    void stage(const std::string& name, std::unique_ptr<TempFile> content, const EntryTime& time);

    std::filesystem::path path_;
    // The file as opened, the one every read of it goes through.
    std::shared_ptr<const InputFile> file_;
    // Set by the writing source when a step of the rewrite fails; libzip keeps only a code.
    std::exception_ptr writeFailure_;
    std::unique_ptr<struct zip, ArchiveCloser> archive_;
    bool open_ = false;
    bool writable_ = false;
    std::map<std::string, StagedEntry> staged_;
};

}  // namespace kq::zip

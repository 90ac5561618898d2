#pragma once

// What the tests of an unusable TMPDIR share: a document that needs a temporary file, and a
// temporary directory that has no room for one.

#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/TestArchive.h"

namespace kq::test {

// The tagged package `from` again, with a comment of 3 MiB in its custom properties part: larger
// than what a read holds in memory, so that reading its tag needs a temporary file.
inline void writeLargeCustomPart(const std::filesystem::path& from, const std::filesystem::path& to) {
    ArchiveContent package = readArchive(from);
    std::vector<ArchiveEntry> entries;
    for (const std::string& name : package.order) {
        std::string content = package.bytes[name];
        if (name == "docProps/custom.xml") {
            content.insert(content.rfind("</Properties>"), "<!--" + std::string(3u << 20, ' ') + "-->");
        }
        entries.push_back({name, content});
    }
    writeArchive(to, entries);
}

// A tmpfs of 512 KiB mounted on `where` (made here) for as long as the object lives: a temporary
// directory whose writes fail with ENOSPC well before a large part is out. Only root may mount
// one, and not in every container: mounted() says whether it is there.
class SmallFileSystem {
public:
    explicit SmallFileSystem(std::filesystem::path where) : where_(std::move(where)) {
        std::filesystem::create_directories(where_);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=512k") == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return where_; }

private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace kq::test

#include "tools/kqtagscan/CacheFolder.h"

#include <cerrno>

#include "tools/kqtagscan/RowCache.h"

namespace kq::scan {

// The cache's trust checks have no Windows form yet: a cache is refused before SQLite opens
// anything, so no row is ever read from a file whose owner and DACL were not checked.

CacheFolder::CacheFolder(const std::string&) {
    throw CacheError("the cache is not available in the Windows build yet");
}

CacheFolder::~CacheFolder() = default;

int CacheFolder::look(const char*, struct stat&) const {
    errno = ENOSYS;
    return -1;
}

int CacheFolder::openForReading() const {
    errno = ENOSYS;
    return -1;
}

int CacheFolder::create() const {
    errno = ENOSYS;
    return -1;
}

int CacheFolder::remove(const char*) const {
    errno = ENOSYS;
    return -1;
}

void CacheFolder::trust(const struct stat&) {}

std::optional<std::string> CacheFolder::refusal() const { return std::nullopt; }

std::string CacheFolder::whyNotTrusted(const struct stat&) { return "not trusted"; }

FileStamp FileStamp::of(const struct stat& info) {
    return FileStamp{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtime) * 1000000000, 0};
}

}  // namespace kq::scan

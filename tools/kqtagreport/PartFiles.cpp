/*
 * Opens parts by name and owns their descriptors until destruction, while standard input is listed
 * but left open.
 */
#include "tools/kqtagreport/PartFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kq::audit {

OpenParts::~OpenParts() {
    for (int fd : owned_) ::close(fd);
}

int OpenParts::open(const std::string& name) {
    int fd = 0;
    if (name != "-") {
        fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::system_error(errno, std::generic_category());
        // Recorded before the folder check below, so that the destructor closes the descriptor
        // when that check throws.
        owned_.push_back(fd);
    }
    all_.push_back(fd);
    struct stat about {};
    if (::fstat(fd, &about) == 0 && S_ISDIR(about.st_mode)) throw std::system_error(EISDIR, std::generic_category());
    return fd;
}

}  // namespace kq::audit

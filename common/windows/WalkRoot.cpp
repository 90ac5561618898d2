#include "common/WalkRoot.h"

#include <cerrno>

namespace kq {

// The tree walk is not part of the Windows build yet (kqtagscan is not built for Windows): a
// root cannot be opened, so nothing below one is ever reached.

std::shared_ptr<const WalkRoot> WalkRoot::open(const std::string&, LinkTrust) {
    errno = ENOSYS;
    return nullptr;
}

WalkRoot::~WalkRoot() = default;

int WalkRoot::openBelow(const std::string&, int, const char**) const {
    errno = ENOSYS;
    return -1;
}

int WalkRoot::lookBelow(const std::string&, struct stat&, const char**) const {
    errno = ENOSYS;
    return -1;
}

}  // namespace kq

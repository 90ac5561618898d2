#pragma once

#include <cerrno>

#include "common/FileSystemOps.h"

namespace kq::test {

// A file system without files that have no name, as some network and FUSE file systems are:
// while a ScopedFileSystemOps holds it, temporary files fall back to names.
class WithoutUnnamedFiles : public FileSystemOps {
public:
    int createUnnamed(int, int& fd) override {
        fd = -1;
        errno = EOPNOTSUPP;
        return -1;
    }
};

}  // namespace kq::test

#pragma once

#include <cerrno>
#include <string>
#include <utility>

#include "common/FileSystemOps.h"

namespace kq::test {

// File system operations of which one named step fails as on a full disk: "create" (a new file,
// named or not), "write", "writeAt", "copy" (in the kernel), "sync", "permissions", "close" (after
// closing) or "rename".
class FailingStep final : public FileSystemOps {
public:
    explicit FailingStep(std::string step) : step_(std::move(step)) {}
    int createUnnamed(int d, int& fd) override { return fail("create") ? -1 : FileSystemOps::createUnnamed(d, fd); }
    int createExclusive(int d, const std::string& name, int& fd) override {
        return fail("create") ? -1 : FileSystemOps::createExclusive(d, name, fd);
    }
    ssize_t write(int fd, const void* b, std::size_t n) override {
        return fail("write") ? -1 : FileSystemOps::write(fd, b, n);
    }
    ssize_t writeAt(int fd, const void* b, std::size_t n, off_t at) override {
        return fail("writeAt") ? -1 : FileSystemOps::writeAt(fd, b, n, at);
    }
    ssize_t copyRange(int from, off_t* at, int to, std::size_t n) override {
        return fail("copy") ? -1 : FileSystemOps::copyRange(from, at, to, n);
    }
    int sync(int fd) override { return fail("sync") ? -1 : FileSystemOps::sync(fd); }
    int changeMode(int fd, mode_t m) override { return fail("permissions") ? -1 : FileSystemOps::changeMode(fd, m); }
    int close(int fd) override {
        int result = FileSystemOps::close(fd);
        return fail("close") ? -1 : result;
    }
    int rename(int d, const std::string& a, const std::string& b) override {
        return fail("rename") ? -1 : FileSystemOps::rename(d, a, b);
    }
    // Whether the step was ever asked for.
    bool reached() const { return reached_; }

private:
    bool fail(const char* step) {
        if (step_ != step) return false;
        reached_ = true;
        errno = ENOSPC;
        return true;
    }
    std::string step_;
    bool reached_ = false;
};

}  // namespace kq::test

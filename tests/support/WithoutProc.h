#pragma once

#include <functional>
#include <optional>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kq::test {

// Runs `body` in a child process that sees an empty folder where /proc was, as in a container
// or chroot without /proc, and gives its exit status; nullopt when no such child can be made
// (making a mount namespace needs root or its capability).
inline std::optional<int> runWithoutProc(const std::function<int()>& body) {
    constexpr int kCannot = 125;
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        // The mounts stay the child's own: nothing it mounts reaches the host.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k") != 0) {
            ::_exit(kCannot);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == kCannot) return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace kq::test

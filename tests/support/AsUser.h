#pragma once

#include <functional>
#include <grp.h>
#include <optional>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kq::test {

// The user a test runs as when it must meet what the system refuses to anyone but root ("nobody").
constexpr uid_t kUnprivilegedUser = 65534;
constexpr gid_t kUnprivilegedGroup = 65534;

// Runs `body` as an ordinary user and gives its exit status: in this process when the test is not root, else in a
// child that drops to kUnprivilegedUser (no supplementary groups) first, so that a suite run as root, as CI runs it,
// tests permission refusals too instead of skipping them. Nullopt when the child could not drop root or died.
inline std::optional<int> runAsUnprivileged(const std::function<int()>& body) {
    if (::geteuid() != 0) return body();
    constexpr int kCannot = 125;
    pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 ||
            ::setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0 ||
            ::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0 || ::geteuid() == 0) {
            ::_exit(kCannot);
        }
        ::_exit(body());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == kCannot) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

// Gives `path` to the user runAsUnprivileged() runs as, when the test is root; nothing to do otherwise.
inline bool giveToUnprivileged(const char* path) {
    return ::geteuid() != 0 || ::chown(path, kUnprivilegedUser, kUnprivilegedGroup) == 0;
}

}  // namespace kq::test

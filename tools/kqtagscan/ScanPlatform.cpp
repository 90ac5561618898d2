/*
 * Wraps the system calls that the scan needs for signals, terminals, file status and lists. The
 * functions share no state; only the mask object keeps something, its signal set, from constructor
 * to destructor. Failed file calls return -1 and leave errno for the caller.
 */
#include "tools/kqtagscan/ScanPlatform.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace kq::scan {

struct StopsKeptFromNewThreads::Mask {
    sigset_t signals{};
};

// Threads inherit the mask of the thread that starts them.
StopsKeptFromNewThreads::StopsKeptFromNewThreads() : mask_(std::make_unique<Mask>()) {
    sigemptyset(&mask_->signals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&mask_->signals, signal);
    ::pthread_sigmask(SIG_BLOCK, &mask_->signals, nullptr);
}

// Changes the mask of the calling thread alone, so it must run on the thread that made the object;
// threads already started keep the signals blocked.
StopsKeptFromNewThreads::~StopsKeptFromNewThreads() { ::pthread_sigmask(SIG_UNBLOCK, &mask_->signals, nullptr); }

bool progressLineFits() {
    if (::isatty(2) != 1) return false;
    struct stat out {};
    struct stat err {};
    // st_rdev is the terminal's own device number. With rows going to a pipe, isatty(1) is 0 and
    // the line fits.
    bool sameTerminal =
        ::isatty(1) == 1 && ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_rdev == err.st_rdev;
    return !sameTerminal;
}

namespace {

std::int64_t nanoseconds(const struct timespec& time) {
    // Widened before multiplying; 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

}  // namespace

// With a root, followLinks is not used. The stamp is written only on success, so test the result
// first.
int lookAtFile(const WalkRoot* root, const std::string& path, bool followLinks, struct stat& info, FileStamp* stamp) {
    int looked = root != nullptr ? root->lookBelow(path, info)
                 : followLinks   ? ::stat(path.c_str(), &info)
                                 : ::lstat(path.c_str(), &info);
    if (looked == 0 && stamp != nullptr) {
        *stamp =
            FileStamp{static_cast<std::int64_t>(info.st_dev), static_cast<std::int64_t>(info.st_ino),
                      static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
    }
    return looked;
}

int openList(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

void closeList(int fd) { ::close(fd); }

std::string_view signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

}  // namespace kq::scan

/*
 * Waits until the descriptor can be read or a stop is requested, then adds one chunk to the
 * buffer. The stop signals are blocked for this thread before the request is checked, so one that
 * arrives between the check and the wait stays pending and interrupts ppoll.
 */
#include "tools/kqtagscan/ListInput.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include "common/StopSignals.h"

namespace kq::scan {

bool ListInput::fill() {
    sigset_t stops;
    sigset_t previous;
    sigemptyset(&stops);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    bool readable = false;
    while (stop::requested() == 0) {
        pollfd input{fd_, POLLIN, 0};
        // Atomically lets the signals through for the wait, and only for it.
        int ready = ::ppoll(&input, 1, nullptr, &previous);
        if (ready > 0) {
            readable = true;
            break;
        }
        // EINTR goes round the loop again, where the stop request is checked.
        if (ready < 0 && errno != EINTR) {
            error_ = errno;
            break;
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!readable) return false;
    char chunk[64 * 1024];
    ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) return true;  // nothing yet: the next call waits again
        error_ = errno;
        return false;
    }
    // A read of zero bytes is the list's end; ended_ lets next() hand out a last entry without a
    // separator.
    if (got == 0) {
        ended_ = true;
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

}  // namespace kq::scan

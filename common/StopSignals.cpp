#include "common/StopSignals.h"

#include <atomic>
#include <csignal>
#include <unistd.h>

#include "common/Exception.h"

namespace kq::stop {

namespace {

// Process-wide by nature: a signal reaches the process, not an object. Both are lock-free
// atomics, the only state a handler may touch; each side writes its own and then reads the
// other's, so that a stop and the last name's removal cannot miss each other.
std::atomic<int> pendingSignal{0};
std::atomic<int> holders{0};
static_assert(std::atomic<int>::is_always_lock_free);

void onSignal(int signal) {
    pendingSignal.store(signal);
    if (holders.load() == 0) ::_exit(exitStatus(signal));
}

}  // namespace

void install() {
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The second signal finds the default again and ends the process at once.
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int requested() { return pendingSignal.load(); }

void throwIfRequested() {
    if (int signal = requested(); signal != 0) {
        throw StopRequestedException(Exception::text("signal " + std::to_string(signal)));
    }
}

Deferral::Deferral(bool exitWhenLast) : exitWhenLast_(exitWhenLast) { holders.fetch_add(1); }

Deferral::~Deferral() {
    if (holders.fetch_sub(1) == 1 && exitWhenLast_) {
        if (int signal = pendingSignal.load(); signal != 0) ::_exit(exitStatus(signal));
    }
}

}  // namespace kq::stop

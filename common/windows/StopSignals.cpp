#include "common/StopSignals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <windows.h>

#include "common/Exception.h"

namespace kq::stop {

namespace {

// Process-wide by nature: a console event reaches the process, not an object. The handler runs
// on a thread of its own that the system starts; both are lock-free atomics, and each side
// writes its own and then reads the other's, as on POSIX.
std::atomic<int> pendingSignal{0};
std::atomic<int> holders{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The signal number that stands for a console event, as the C runtime numbers them.
int signalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        default: return SIGTERM;  // the console closed, a log-off, a shut-down
    }
}

BOOL WINAPI onConsoleEvent(DWORD event) {
    int signal = signalOf(event);
    // The second event ends the process at once, as the POSIX side's reset handler does.
    if (pendingSignal.exchange(signal) != 0 || holders.load() == 0) std::_Exit(exitStatus(signal));
    // The system ends the process when the handler of a closed console, a log-off or a shut-down
    // returns: it waits here while the run removes what it named (the last holder then ends the
    // process), for less than the five seconds the system allows.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        for (int waited = 0; waited < 450 && holders.load() != 0; ++waited) ::Sleep(10);
    }
    return TRUE;
}

}  // namespace

void install() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

int requested() { return pendingSignal.load(); }

void throwIfRequested() {
    if (int signal = requested(); signal != 0) {
        throw StopRequestedException(Exception::text("signal " + std::to_string(signal)));
    }
}

Deferral::Deferral(bool exitWhenLast) : exitWhenLast_(exitWhenLast) { holders.fetch_add(1); }

Deferral::~Deferral() {
    if (holders.fetch_sub(1) == 1 && exitWhenLast_) {
        if (int signal = pendingSignal.load(); signal != 0) std::_Exit(exitStatus(signal));
    }
}

}  // namespace kq::stop

#include <csignal>
#include <cstdlib>
#include <windows.h>

#include "common/StopSignals.h"
#include "common/detail/StopSignalsSystem.h"

namespace kq::stop {

namespace {

// The signal number that stands for a console event, as the C runtime numbers them.
int signalOf(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT: return SIGINT;
        case CTRL_BREAK_EVENT: return SIGBREAK;
        default: return SIGTERM;  // the console closed, a log-off, a shut-down
    }
}

// On a thread of its own that the system starts.
BOOL WINAPI onConsoleEvent(DWORD event) {
    int signal = signalOf(event);
    // The second event ends the process at once, as the POSIX side's reset handler does.
    if (detail::remember(signal) != 0 || !detail::held()) std::_Exit(exitStatus(signal));
    // The system ends the process when the handler of a closed console, a log-off or a shut-down
    // returns: it waits here while the run removes what it named (the last holder then ends the
    // process), for less than the five seconds the system allows.
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        for (int waited = 0; waited < 450 && detail::held(); ++waited) ::Sleep(10);
    }
    return TRUE;
}

}  // namespace

void install() { ::SetConsoleCtrlHandler(onConsoleEvent, TRUE); }

}  // namespace kq::stop

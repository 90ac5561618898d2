#include <csignal>
#include <cstdlib>
#include <initializer_list>

#include "common/StopSignals.h"
#include "common/detail/StopSignalsSystem.h"

namespace kq::stop {

namespace {

void onSignal(int signal) {
    detail::remember(signal);
    if (!detail::held()) std::_Exit(exitStatus(signal));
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

}  // namespace kq::stop

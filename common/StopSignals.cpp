#include "common/StopSignals.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "common/Exception.h"
#include "common/detail/StopSignalsSystem.h"

namespace kq::stop {

namespace {

// Process-wide by nature: a signal or console event reaches the process, not an object. Both are
// lock-free atomics, the only state a handler may touch; each side writes its own and then reads
// the other's, so that a stop and the last name's removal cannot miss each other.
std::atomic<int> pendingSignal{0};
std::atomic<int> holders{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

namespace detail {

int remember(int signal) noexcept { return pendingSignal.exchange(signal); }

bool held() noexcept { return holders.load() != 0; }

}  // namespace detail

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

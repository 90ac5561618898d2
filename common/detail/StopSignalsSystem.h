#pragma once

// The platform's half of common/StopSignals: install() and the handler that a signal
// (common/StopSignalsSystem.cpp) or a console event (common/windows/StopSignalsSystem.cpp)
// reaches. The state they share, and what a stop does once remembered, are StopSignals.cpp's.
// Both calls are lock-free and safe in a signal handler.

namespace kq::stop::detail {

// Remembers the signal that asks the run to stop; the one remembered before, 0 when none was.
int remember(int signal) noexcept;
// Whether something of the run has a name on disk (a Deferral is held).
bool held() noexcept;

}  // namespace kq::stop::detail

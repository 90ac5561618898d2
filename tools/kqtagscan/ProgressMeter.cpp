/*
 * Redraws a progress line from two atomic counters on a background thread, until the destructor
 * sets stopping_, wakes the thread, joins it and only then blanks the line, so no late redraw can
 * follow.
 */
#include "tools/kqtagscan/ProgressMeter.h"

#include <cstdio>

namespace kq::scan {

ProgressMeter::ProgressMeter(ErrorReporter& reporter, bool enabled) : reporter_(reporter) {
    if (enabled) thread_ = std::thread([this] { run(); });
}

ProgressMeter::~ProgressMeter() {
    if (!thread_.joinable()) return;
    {
        // Without the lock the flag could change between the thread's check and its sleep, and the
        // wake-up would be lost for up to 250 ms.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopRequested_.notify_all();
    thread_.join();
    reporter_.progress("");
}

std::string ProgressMeter::lineText(std::uint64_t done, std::uint64_t found, double seconds) {
    char rate[32];
    // 500 files in 2 seconds give "250"; zero elapsed time gives "0" instead of a division by
    // zero.
    std::snprintf(rate, sizeof rate, "%.0f", seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
    return std::to_string(done) + " files done, " + std::to_string(found) + " found, " + rate + " files/s";
}

void ProgressMeter::run() {
    std::unique_lock lock(mutex_);
    // Drawn at once, so that even a short run shows that the line is there.
    do {
        std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
        reporter_.progress(
            lineText(done_.load(std::memory_order_relaxed), found_.load(std::memory_order_relaxed), elapsed.count()));
    } while (!stopRequested_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; }));
}

}  // namespace kq::scan

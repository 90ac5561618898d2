#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tools/kqtagscan/ErrorReporter.h"

namespace kq::scan {

// Files found and done, counted by the walk and the writer; shown a few times a second on the
// progress line when enabled, and cleared when the meter goes.
class ProgressMeter {
public:
    ProgressMeter(ErrorReporter& reporter, bool enabled);
    ~ProgressMeter();
    ProgressMeter(const ProgressMeter&) = delete;
    ProgressMeter& operator=(const ProgressMeter&) = delete;

    void found() { found_.fetch_add(1, std::memory_order_relaxed); }
    void done() { done_.fetch_add(1, std::memory_order_relaxed); }

    static std::string lineText(std::uint64_t done, std::uint64_t found, double seconds);

private:
    void run();

    ErrorReporter& reporter_;
    std::atomic<std::uint64_t> found_{0};
    std::atomic<std::uint64_t> done_{0};
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::mutex mutex_;
    std::condition_variable stopRequested_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kq::scan

#pragma once

// What one input may cost a fuzz target, measured so that the machine's load cannot make a cheap
// input fail: the time is the calling thread's processor time (the fuzzer's and the sanitizers'
// own threads do not count), the allowance grows with a load beyond the machine's processors, and
// an input over it is run again, failing only when every run costs too much. Other processes
// slow a run through shared caches, memory bandwidth and a sibling hyperthread; a spike of that
// seldom lasts three runs, while an input whose work follows a size its header declares costs
// the same every time.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace kq::fuzz {

inline double threadProcessorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runnable threads per processor over the last minute, at least 1; 1 when it cannot be read.
inline double loadPerProcessor() {
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    return processors > 0 ? std::max(1.0, load / static_cast<double>(processors)) : 1.0;
}

// 100 ms of processor time per KiB (at least one KiB's worth, for the fixed costs of starting the
// libraries), whatever sizes its headers declare. Sanitizers and unoptimised builds are allowed
// their own slowdown on top.
inline double allowedSeconds(std::size_t size) {
    double slowdown = 1;
#if defined(__SANITIZE_ADDRESS__)
    slowdown *= 3;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    slowdown *= 3;
#endif
#endif
#ifndef NDEBUG
    slowdown *= 10;
#endif
    double kib = std::max(1.0, static_cast<double>(size) / 1024);
    return slowdown * 0.1 * kib;
}

inline constexpr int kCostTries = 3;

// Runs work() at most kCostTries times, until one run stays within the allowance for `size`
// bytes; traps, as a crash would, when none does.
template <class Work>
void requireCostWithin(std::size_t size, Work&& work) {
    double cheapest = 0;
    double allowed = 0;
    for (int run = 0; run < kCostTries; ++run) {
        double start = threadProcessorSeconds();
        work();
        double spent = threadProcessorSeconds() - start;
        cheapest = run == 0 ? spent : std::min(cheapest, spent);
        allowed = allowedSeconds(size) * loadPerProcessor();
        if (cheapest <= allowed) return;
    }
    std::fprintf(stderr, "input of %zu bytes cost at least %.3f s of processor time in %d runs, more than %.3f s\n",
                 size, cheapest, kCostTries, allowed);
    __builtin_trap();
}

}  // namespace kq::fuzz

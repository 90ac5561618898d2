// The whole row reader on one file: the input is written to a temporary file with the extension
// this target was built for, then read as the report would read it. An input whose read costs
// more processor time than allowedSeconds fails like a crash.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "tools/kqtagread/FileTagReader.h"

#ifndef KQ_FUZZ_EXTENSION
#error "KQ_FUZZ_EXTENSION must name the file extension to fuzz"
#endif

namespace {

double processorSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// What an input may cost: 100 ms of processor time per KiB (at least one KiB's worth, for the
// fixed costs of starting the libraries), whatever sizes its headers declare. Sanitizers and
// unoptimised builds are allowed their own slowdown on top.
double allowedSeconds(size_t size) {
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = (std::filesystem::temp_directory_path() / "kqfuzzXXXXXX." KQ_FUZZ_EXTENSION).string();
    int fd = mkstemps(path.data(), static_cast<int>(sizeof(KQ_FUZZ_EXTENSION)));
    if (fd < 0) return 0;
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        double start = processorSeconds();
        kq::FileTagReader reader(path);
        std::string row = reader.rowText();
        // A branch that ran always fills all fifteen columns.
        if (!row.empty() && std::count(row.begin(), row.end(), ',') < 14) __builtin_trap();
        double spent = processorSeconds() - start;
        if (spent > allowedSeconds(size)) {
            std::fprintf(stderr, "input of %zu bytes cost %.3f s of processor time, more than %.3f s\n", size, spent,
                         allowedSeconds(size));
            __builtin_trap();
        }
    }
    ::unlink(path.c_str());
    return 0;
}

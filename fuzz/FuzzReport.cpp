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

// The samples a JPEG's frame header declares (width x height x components), 0 when it has none.
double declaredSamples(const uint8_t* data, size_t size) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 0;
    for (size_t at = 2; at + 4 <= size;) {
        if (data[at] != 0xFF) return 0;
        int code = data[at + 1];
        size_t length = (size_t{data[at + 2]} << 8) | data[at + 3];
        bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame && at + 10 <= size) {
            double height = (data[at + 5] << 8) | data[at + 6];
            double width = (data[at + 7] << 8) | data[at + 8];
            return height * width * data[at + 9];
        }
        if (code == 0xDA || length < 2) return 0;
        at += 2 + length;
    }
    return 0;
}

// What an input may cost: 100 ms of processor time per KiB (at least one KiB's worth, for the
// fixed costs of starting the libraries), and for a JPEG 20 ns more per sample it declares: an
// image decodes in time proportional to its pixels, which the pixel cap bounds, not the file.
// Sanitizers and unoptimised builds are allowed their own slowdown on top.
double allowedSeconds(const uint8_t* data, size_t size) {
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
    return slowdown * (0.1 * kib + 20e-9 * declaredSamples(data, size));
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
        if (spent > allowedSeconds(data, size)) {
            std::fprintf(stderr, "input of %zu bytes cost %.3f s of processor time, more than %.3f s\n", size, spent,
                         allowedSeconds(data, size));
            __builtin_trap();
        }
    }
    ::unlink(path.c_str());
    return 0;
}

// The whole row reader on one file: the input is written to a temporary file with the extension
// this target was built for, then read as the report would read it. An input whose read costs
// more processor time than CostCheck.h allows, every time it is read, fails like a crash.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "fuzz/CostCheck.h"
#include "report/FileTagReader.h"

#ifndef KQ_FUZZ_EXTENSION
#error "KQ_FUZZ_EXTENSION must name the file extension to fuzz"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = (std::filesystem::temp_directory_path() / "kqfuzzXXXXXX." KQ_FUZZ_EXTENSION).string();
    int fd = mkstemps(path.data(), static_cast<int>(sizeof(KQ_FUZZ_EXTENSION)));
    if (fd < 0) return 0;
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        kq::fuzz::requireCostWithin(size, [&] {
            kq::report::FileTagReader reader(path);
            std::string row = reader.rowText();
            // A branch that ran always fills all fifteen columns.
            if (!row.empty() && std::count(row.begin(), row.end(), ',') < 14) __builtin_trap();
        });
    }
    ::unlink(path.c_str());
    return 0;
}

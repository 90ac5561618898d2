// kqtagreport's reading of a part: any bytes either stop with a located PartError or give rows
// that the page counts and renders, and the page never holds markup that came from the input.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "tools/kqtagreport/PartError.h"
#include "tools/kqtagreport/PartMerger.h"
#include "tools/kqtagreport/ReportPage.h"
#include "tools/kqtagreport/ScanTotals.h"

namespace audit = kq::audit;

namespace {

// The input as a file descriptor, as the program reads its parts.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("part", MFD_CLOEXEC)) {
        if (fd_ < 0) std::abort();
        for (size_t done = 0; done < size;) {
            ssize_t wrote = ::write(fd_, data + done, size - done);
            if (wrote <= 0) std::abort();
            done += static_cast<size_t>(wrote);
        }
        if (::lseek(fd_, 0, SEEK_SET) != 0) std::abort();
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

size_t count(std::string_view text, std::string_view what) {
    size_t found = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string_view::npos; at += what.size()) ++found;
    return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MemoryFile file(data, size);
    try {
        std::vector<std::unique_ptr<audit::PartReader>> parts;
        parts.push_back(std::make_unique<audit::PartReader>("part", file.fd()));
        parts.back()->keepText(false);
        audit::PartMerger merger(std::move(parts));
        audit::ScanTotals totals(merger.scan(), 2, 5);
        while (const audit::PartRow* row = merger.next()) totals.add(*row);
        std::string page = audit::renderPage(merger.scan(), merger.totals(), totals, audit::PageOptions{});
        if (count(page, "<script") != 2 || count(page, "<img") != 0 || count(page, "<iframe") != 0) std::abort();
    } catch (const audit::PartError&) {}
    return 0;
}

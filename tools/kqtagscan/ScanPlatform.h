#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "common/WalkRoot.h"
#include "tools/kqtagscan/RowCache.h"

namespace kq::scan {

// The scan's few calls of the system outside the walk: the POSIX form is ScanPlatform.cpp, the
// Windows form windows/ScanPlatform.cpp.

// Keeps the stop signals from the threads started while it lives, so that they reach the thread
// that made it, which they must interrupt where it waits (for a list on a pipe, say). Where stops
// come on a thread of the system's own (Windows' console events) it does nothing.
class StopsKeptFromNewThreads {
public:
    StopsKeptFromNewThreads();
    ~StopsKeptFromNewThreads();
    StopsKeptFromNewThreads(const StopsKeptFromNewThreads&) = delete;
    StopsKeptFromNewThreads& operator=(const StopsKeptFromNewThreads&) = delete;

private:
    struct Mask;
    std::unique_ptr<Mask> mask_;
};

// Whether a progress line on standard error can be shown: it is a terminal, and not the one the
// rows go to (they would be written over each other).
bool progressLineFits();

// The status of a file as the walk reaches it: below its root (with the root's rule for links), or
// by its name (stat, or lstat without followLinks); with `stamp`, also the identity and times the
// cache keeps its row under. -1 with errno set.
int lookAtFile(const WalkRoot* root, const std::string& path, bool followLinks, struct stat& info,
               FileStamp* stamp = nullptr);

// A list of files opened for reading, and closed; -1 with errno set (EINTR for an open that a
// stop interrupted, as a FIFO's waits for its writer).
int openList(const std::string& path);
void closeList(int fd);

// The name of a stop signal, as the end record and messages give it.
std::string_view signalName(int signal);

}  // namespace kq::scan

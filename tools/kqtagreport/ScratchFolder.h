#pragma once

#include <string>

#include "tools/kqtagreport/OutputFile.h"

namespace kq::audit {

// A folder of our own in the temporary directory (TMPDIR, else /tmp), mode 0700, for a library
// that writes to file names: nobody else can put, swap or read a file in it. Removed with what
// it holds when the object goes.
class ScratchFolder {
public:
    ScratchFolder();  // throws std::system_error
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& path() const { return path_; }
    // The file `name` in the folder, appended to `out`. Throws std::system_error.
    void copyTo(const std::string& name, OutputFile& out) const;

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace kq::audit

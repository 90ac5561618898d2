#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kq::audit {

namespace outputfile {
// Where the output goes, as the platform holds it (OutputFileSystem.h).
struct Place;
struct PlaceDeleter {
    void operator()(Place* place) const noexcept;
};
}  // namespace outputfile

// An output the program will not write: a folder, socket or block device, or a link it does not
// follow. what() is the reason, to follow the output's name.
class OutputRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where the program's output goes: standard output, or what the name leads to. The name is looked
// at without following it; a link is followed only as kqtagwrite follows one (the caller's own, in
// a folder only the caller or root can change). A regular file, or no file yet, is written beside
// its place under a temporary name and renamed over it by commit(), in the folder the link leads
// to, so that the name appears only whole and a link stays a link; an OutputFile destroyed
// uncommitted removes what it wrote. A FIFO or a character device (a terminal, /dev/null) is
// written straight into, as cp does, and so not whole if the run fails part way.
class OutputFile {
public:
    // Empty or "-": standard output. Throws OutputRefused, or std::system_error when the file
    // cannot be made.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void write(std::string_view text);  // throws std::system_error
    void commit();                      // throws std::system_error
    // A closed pipe on standard output, which ends the run quietly.
    bool pipeClosed() const { return pipeClosed_; }

private:
    void flushBuffer();

    std::string path_;
    std::unique_ptr<outputfile::Place, outputfile::PlaceDeleter> place_;
    std::string temporary_;  // the name beside the output; empty when written in place
    int fd_ = 1;
    std::string buffer_;
    bool committed_ = false;
    bool pipeClosed_ = false;
};

// Which of the open `inputs` the output `path` is (the same device and inode, through links and
// other names too), so that a run can refuse to replace its own input as cp refuses to copy a
// file onto itself; nothing when the path is standard output or names no file yet.
std::optional<std::size_t> inputNamedBy(const std::string& path, const std::vector<int>& inputs);

}  // namespace kq::audit

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq::reportgen {

// Where the program's output goes: standard output, or a file that appears only whole. A named
// file is written beside its place under a temporary name and renamed over it by commit(); until
// then nothing at the name changes, and an OutputFile destroyed uncommitted removes what it wrote.
class OutputFile {
public:
    // Empty or "-": standard output. Throws std::system_error when the file cannot be made.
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
    std::string temporary_;
    int fd_ = 1;
    std::string buffer_;
    bool committed_ = false;
    bool pipeClosed_ = false;
};

// Which of the open `inputs` the output `path` is (the same device and inode, through links and
// other names too), so that a run can refuse to replace its own input as cp refuses to copy a
// file onto itself; nothing when the path is standard output or names no file yet.
std::optional<std::size_t> inputNamedBy(const std::string& path, const std::vector<int>& inputs);

}  // namespace kq::reportgen

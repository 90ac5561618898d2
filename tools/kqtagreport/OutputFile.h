#pragma once

#include <string>
#include <string_view>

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

}  // namespace kq::reportgen

#pragma once

#include <string>
#include <vector>

namespace kq::audit {

// Descriptors of the parts a run reads, each opened once and closed when the run ends.
class OpenParts {
public:
    OpenParts() = default;
    ~OpenParts();
    OpenParts(const OpenParts&) = delete;
    OpenParts& operator=(const OpenParts&) = delete;

    // The descriptor of the part `name` ("-": standard input). Throws std::system_error, with
    // std::errc::is_a_directory when the name is a folder.
    int open(const std::string& name);
    // In the order of the parts, standard input included.
    const std::vector<int>& descriptors() const { return all_; }

private:
    std::vector<int> owned_;
    std::vector<int> all_;
};

}  // namespace kq::audit

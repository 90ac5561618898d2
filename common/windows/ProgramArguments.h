#pragma once

// The programs' wmain entries, for the Windows platform room only.

#include <string>
#include <vector>

namespace kq::win32 {

// The arguments as the system holds them, UTF-16, as the UTF-8 the programs' POSIX-shaped entries
// take (the walk's spelling of paths): argc and a null-ended argv whose texts this object keeps.
class ProgramArguments {
public:
    ProgramArguments(int argc, wchar_t** argv);
    ProgramArguments(const ProgramArguments&) = delete;
    ProgramArguments& operator=(const ProgramArguments&) = delete;

    int count() const { return static_cast<int>(texts_.size()); }
    char** values() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

}  // namespace kq::win32

#include "common/windows/ProgramArguments.h"

#include "common/windows/Win32Files.h"

namespace kq::win32 {

ProgramArguments::ProgramArguments(int argc, wchar_t** argv) {
    std::size_t count = argc > 0 ? static_cast<std::size_t>(argc) : 0;
    texts_.reserve(count);
    // Every text in place before a pointer is taken: a later one would move the earlier ones.
    for (std::size_t i = 0; i < count; ++i) texts_.push_back(narrow(argv[i]));
    pointers_.reserve(count + 1);
    for (std::string& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
}

}  // namespace kq::win32

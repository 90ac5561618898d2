#pragma once

#include <filesystem>

namespace kq::test {

// Tags written in this process, as a test's own writer: true when written, false or an exception
// when not.

// An Office document's version, server 8.1.2; with the size, also a last optimized size of 123456.
bool writeOfficeTag(const std::filesystem::path& file);
bool writeOfficeTagWithSize(const std::filesystem::path& file);
// A PDF's tag as a server writes it, allowing JPEG.
bool writePdfTag(const std::filesystem::path& file);

}  // namespace kq::test

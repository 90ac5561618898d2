#pragma once

// The platform's steps of OutputFile (OutputFileSystem.cpp, or windows/OutputFileSystem.cpp):
// how the output's name is looked at, how a file is made beside it and put in its place.
// OutputFile.cpp holds the order of the steps, the temporary names and the buffering.

#include <cstddef>
#include <memory>
#include <string>

#include "tools/kqtagreport/OutputFile.h"

namespace kq::audit::outputfile {

// Looks at `path` without following it (a link only as OutputFile says); throws OutputRefused
// for what the output is never written to, std::system_error when the name cannot be looked at.
std::unique_ptr<Place, PlaceDeleter> lookAt(const std::string& path);

// True when the output is written straight into what the name is (a FIFO or a character
// device), false when it is written beside and put in its place.
bool writtenInPlace(const Place& place);
// The name's last component, which the temporary name beside it is made from.
std::string nameOf(const Place& place);

// Opens what the name is for writing, refused unless it is still what was looked at.
int openInPlace(const Place& place);
// Makes the new file `name` beside the output, never an existing file: its descriptor, or -1
// when the name is taken. Throws std::system_error for any other failure.
int createBeside(const Place& place, const std::string& name);
void removeBeside(const Place& place, const std::string& name) noexcept;

// Writes some of `size` bytes: false when standard output is a pipe whose reader went away,
// else true with the count in `written`. Throws std::system_error.
bool writeSome(int fd, const char* data, std::size_t size, bool standardOutput, std::size_t& written);

// Makes what was written durable, closes `fd` (in every case) and, when `temporary` is not
// empty, puts that file in the output's place. Throws std::system_error.
void finish(const Place& place, int fd, const std::string& temporary);

}  // namespace kq::audit::outputfile

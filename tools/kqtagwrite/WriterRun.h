#pragma once

namespace kq::tagwrite {

// One run of kqtagwrite over its command line (UTF-8 on Windows, the arguments' bytes on POSIX):
// the help, the version, or the write of the one file, with what went wrong on standard error.
// Returns the exit status; a stop asked for by a signal or a console event returns 128 + its
// number.
int runWriter(int argc, const char* const* argv);

}  // namespace kq::tagwrite

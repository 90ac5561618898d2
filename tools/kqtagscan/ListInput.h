#pragma once

#include <cstddef>
#include <string>

namespace kq::scan {

// The entries of a list of files read from a descriptor (a file, a pipe, a terminal), one at a
// time, so that a list of millions is never held whole. Waiting for more of it ends when a stop is
// asked for: the stop signals are let through only inside the wait itself, so that one arriving
// just before it cannot leave the wait blocked on a writer who never writes again.
class ListInput {
public:
    ListInput(int fd, char separator) : fd_(fd), separator_(separator) {}

    // The next entry, its separator taken off; false at the end of the list, when a stop was asked
    // for, or on a read error (error() then says which).
    bool next(std::string& entry);
    int error() const { return error_; }
    // Whether next() came to the list's own end.
    bool ended() const { return ended_ && start_ == buffer_.size(); }

private:
    // Reads more of the list into the buffer; false at its end, on a stop or on an error.
    bool fill();

    int fd_;
    char separator_;
    std::string buffer_;
    std::size_t start_ = 0;  // of the next entry in buffer_
    bool ended_ = false;
    int error_ = 0;
};

}  // namespace kq::scan

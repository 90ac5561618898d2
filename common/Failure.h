#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/ReadFailure.h"

namespace kq {

class Exception;

// A failure as every room reports it to the programs, whatever its own style inside (exceptions
// with details, HRESULTs, a decoder's message, a PDF write's cause): why, in one of the fixed
// words; the errno of the system call behind it; and what exactly, in plain words, without class
// names, codes or the brackets of the layer that met it.
struct Failure {
    ReadFailure reason = ReadFailure::kNone;
    int systemError = 0;  // 0 when no system call failed
    std::string detail;   // empty when there is nothing to add to the reason
    // What is wrong, where the room that met it words it better than the reason does ("the PDF
    // needs a password to open"); empty otherwise.
    std::string what;
};

// A failure its room words itself, thrown where that room's own style is not an exception of
// the tree (a PDF write's cause, a writer's refusal); what() is the failure's `what`.
class WordedFailure : public std::runtime_error {
public:
    explicit WordedFailure(Failure failure) : std::runtime_error(failure.what), failure_(std::move(failure)) {}
    const Failure& failure() const { return failure_; }

private:
    Failure failure_;
};

// The failure an exception of ours stands for.
Failure failureOf(const Exception& exception);
// The failure the exception being handled stands for, `otherwise` as its reason where it names
// none (lack of memory is "too large"). Call inside a catch block only.
Failure currentFailure(ReadFailure otherwise = ReadFailure::kNone);
Failure failureOf(const std::exception_ptr& exception, ReadFailure otherwise = ReadFailure::kNone);

// The one form of every message a program gives about a file: "program: path: what (detail)".
// The path is left out when empty; the detail when empty, when it is the path, or when it only
// says again what the words before it say ("no such file (No such file or directory)").
std::string failureMessage(std::string_view program, std::string_view path, std::string_view what,
                           std::string_view detail = {});

}  // namespace kq

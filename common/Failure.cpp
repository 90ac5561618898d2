/*
 * Turns exceptions of several kinds into one Failure record and words the line a program prints
 * about a file. currentFailure rethrows the exception being handled and sorts it by type; the
 * failureOf that takes an exception pointer rethrows it first, so that it passes through the same
 * sorting. The caller's fallback reason fills in where the exception names none, while lack of
 * memory has a reason of its own. failureMessage works on plain text alone.
 */
#include "common/Failure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <new>
#include <system_error>

#include "common/Exception.h"

namespace kq {

namespace {

// std::tolower is undefined for negative values other than EOF, which a plain char above 127 may
// become; hence the cast.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    // The size test comes first because std::equal reads as many characters of text as prefix has.
    return prefix.size() <= text.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return lower(a) == lower(b); });
}

// Whether the detail adds nothing to the words before it.
bool saysNoMore(std::string_view path, std::string_view what, std::string_view detail) {
    // An empty `what` is a prefix of anything, so the detail is then dropped too.
    return detail.empty() || detail == path || startsWithIgnoringCase(detail, what);
}

Failure withReason(Failure failure, ReadFailure otherwise) {
    if (failure.reason == ReadFailure::kNone) failure.reason = otherwise;
    return failure;
}

}  // namespace

Failure failureOf(const Exception& exception) {
    Failure failure;
    failure.reason = exception.failure();
    if (const ErrorDetail* detail = exception.detail()) {
        failure.systemError = detail->systemErrno();
        failure.detail = detail->plainText();
    } else {
        // Without a detail the class's fixed words are all there is; they name what happened.
        failure.detail = exception.message();
    }
    return failure;
}

Failure currentFailure(ReadFailure otherwise) {
    try {
        // Outside a handler this bare throw ends in std::terminate.
        throw;
    } catch (const Exception& e) {
        return withReason(failureOf(e), otherwise);
    } catch (const WordedFailure& e) {
        // WordedFailure derives from std::runtime_error, so its handler must stay above the one
        // for std::exception, which would lose the reason and the errno.
        return withReason(e.failure(), otherwise);
    } catch (const std::bad_alloc&) {
        return Failure{ReadFailure::kTooLarge, ENOMEM, "out of memory", {}};
    } catch (const std::system_error& e) {
        Failure failure{readFailureOfErrno(e.code().value()), e.code().value(), e.code().message(), {}};
        return withReason(std::move(failure), otherwise);
    } catch (const std::exception& e) {
        return Failure{otherwise, 0, e.what(), {}};
    } catch (...) {
        return Failure{otherwise, 0, {}, {}};
    }
}

Failure failureOf(const std::exception_ptr& exception, ReadFailure otherwise) {
    try {
        // The pointer must not be null: rethrowing a null one is undefined.
        std::rethrow_exception(exception);
    } catch (...) {
        return currentFailure(otherwise);
    }
}

std::string failureMessage(std::string_view program, std::string_view path, std::string_view what,
                           std::string_view detail) {
    std::string message(program);
    message += ": ";
    if (!path.empty()) {
        message += path;
        message += ": ";
    }
    message += what;
    if (!saysNoMore(path, what, detail)) {
        message += " (";
        message += detail;
        message += ')';
    }
    return message;
}

}  // namespace kq

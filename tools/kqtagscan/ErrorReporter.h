#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

namespace kq::scan {

// The one writer of standard error: diagnostics in the one form of every program's messages,
// "kqtagscan: PATH: what (detail)", and the progress line, which a diagnostic clears first so
// that the two never interleave.
class ErrorReporter {
public:
    explicit ErrorReporter(int fd = 2) : fd_(fd) {}
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

    // A path or input that could not be read; marks the run as failed.
    void fail(std::string_view path, std::string_view what, std::string_view detail = {});
    // A diagnostic that does not fail the run.
    void note(std::string_view path, std::string_view what, std::string_view detail = {});
    // A diagnostic about the whole run: "kqtagscan: message".
    void say(std::string_view message);
    // Replaces the progress line (no line break); an empty text clears it.
    void progress(std::string_view text);
    // Free text (the summary), after the progress line is cleared.
    void text(std::string_view text);

    bool failed() const { return failed_.load(); }

private:
    void writeLocked(std::string_view text);
    void clearProgressLocked();

    int fd_;
    std::mutex mutex_;
    bool progressShown_ = false;
    std::atomic<bool> failed_{false};
};

// errno as the system words it.
std::string errnoText(int error);

}  // namespace kq::scan

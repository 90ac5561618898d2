/*
 * Builds each diagnostic as one line and writes it under a single mutex, so that messages from
 * several threads do not mix. The methods whose names end in Locked expect the caller to hold that
 * mutex, which is not recursive.
 */
#include "tools/kqtagscan/ErrorReporter.h"

#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "common/Failure.h"

namespace kq::scan {

void ErrorReporter::fail(std::string_view path, std::string_view what, std::string_view detail) {
    failed_.store(true);
    note(path, what, detail);
}

void ErrorReporter::note(std::string_view path, std::string_view what, std::string_view detail) {
    std::string line = failureMessage("kqtagscan", path, what, detail) + '\n';
    std::lock_guard lock(mutex_);
    clearProgressLocked();
    writeLocked(line);
}

void ErrorReporter::say(std::string_view message) {
    std::string line = failureMessage("kqtagscan", {}, message) + '\n';
    std::lock_guard lock(mutex_);
    clearProgressLocked();
    writeLocked(line);
}

void ErrorReporter::progress(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (text.empty()) {
        clearProgressLocked();
        return;
    }
    // The carriage return goes back to the first column and the escape sequence erases the rest of
    // the line. Without it, "done" written over "120 files" would read "donefiles".
    std::string line = "\r";
    line.append(text);
    line += "\x1b[K";
    writeLocked(line);
    progressShown_ = true;
}

void ErrorReporter::text(std::string_view text) {
    std::lock_guard lock(mutex_);
    clearProgressLocked();
    writeLocked(text);
}

void ErrorReporter::clearProgressLocked() {
    // Nothing is written unless a progress line is showing, which keeps escape sequences out of
    // output that has no progress.
    if (!progressShown_) return;
    writeLocked("\r\x1b[K");
    progressShown_ = false;
}

void ErrorReporter::writeLocked(std::string_view text) {
    // write may take only part of the text, so the loop goes on with the rest.
    while (!text.empty()) {
        ssize_t written = ::write(fd_, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // nowhere left to complain to
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string errnoText(int error) { return std::generic_category().message(error); }

}  // namespace kq::scan

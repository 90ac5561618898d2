#pragma once

namespace kq::stop {

// Makes SIGTERM, SIGINT and SIGHUP end the run cleanly. While nothing of the run has a name on
// disk, a signal ends the process at once with status 128 + its number: files without a name
// vanish with it. While something has (a named temporary file where the file system makes no
// nameless ones, a replacement between its link and its rename, a program's own folders), the
// signal is remembered; writers stop at their next safe point (throwIfRequested), remove what
// they named, and the process ends when the last name goes. A second signal ends it at once.
void install();

// The signal that asked the run to stop, 0 when none did.
int requested();
// Throws StopRequestedException once a stop was asked for.
void throwIfRequested();

// Held while something of the run has a name on disk, or while a program winds down on its own
// (kqtagscan): a stop then waits for the last holder to go.
class Deferral {
public:
    // With exitWhenLast, the process ends when this is the last holder to go and a stop was
    // asked for; a program that returns its own status after a stop passes false.
    explicit Deferral(bool exitWhenLast = true);
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

private:
    bool exitWhenLast_;
};

// The exit status that stands for a stop by the given signal.
constexpr int exitStatus(int signal) { return 128 + signal; }

}  // namespace kq::stop

/*
 * Starts a program in a child process, gathers its two output streams through pipes and measures
 * its use of time and memory. The parent polls both pipes until they close or the time is up, and
 * only then waits for the child, which yields the exit status and the resource figures.
 */
#include "support/RunProgram.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kq::test {

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::string& workingDirectory) {
    RunOptions options;
    options.workingDirectory = workingDirectory;
    return runProgram(program, arguments, options);
}

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const RunOptions& options) {
    const std::string& workingDirectory = options.workingDirectory;
    ProgramResult result;
    int outPipe[2];
    int errPipe[2];
    // The caller then sees the default exit code, -1.
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        // _exit skips the exit handlers and stdio buffers copied from the test process. The
        // directory changes before execv, so a relative program path is resolved from there.
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0) _exit(126);
        for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, the reads below would never see the end of the output.
    close(outPipe[1]);
    close(errPipe[1]);
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    while (open > 0) {
        int wait = -1;
        if (options.timeout.count() > 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Rounded down to whole milliseconds, so 0.4 ms left counts as none.
            if (left.count() <= 0) {
                // The program's own children may hold the pipes open; it is its answer that counts.
                kill(pid, SIGKILL);
                result.timedOut = true;
                break;
            }
            wait = static_cast<int>(left.count());
        }
        int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            // A closed pipe may report POLLHUP without POLLIN, and it takes a read to learn that
            // it has ended.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    int status = 0;
    rusage usage{};
    // Reports this child's usage, not a total over earlier ones.
    wait4(pid, &status, 0, &usage);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result.maxRssKb = usage.ru_maxrss;
    // Follows the shell's convention: death by SIGKILL, signal 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace kq::test

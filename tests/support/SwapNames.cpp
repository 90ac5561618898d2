// Swaps two names in a folder, atomically and over and over, until it is killed: the other
// user's side of a race, run as that user. swap_names FOLDER NAME OTHER [HOLD_MS]
// With HOLD_MS, bursts of swaps lasting HOLD_MS alternate with pauses of HOLD_MS that leave the
// names as they began and then swapped, in turn: a run that falls in a pause meets one
// arrangement throughout, so both sides of the race come up even on a loaded machine, while the
// bursts still swap the names under every step a run takes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace {

bool swapNames(int folder, const char* name, const char* other) {
    if (::syscall(SYS_renameat2, folder, name, folder, other, RENAME_EXCHANGE) == 0) return true;
    std::perror("renameat2");
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: swap_names FOLDER NAME OTHER [HOLD_MS]\n");
        return 2;
    }
    int folder = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const auto hold = std::chrono::milliseconds(argc == 5 ? std::atoi(argv[4]) : 0);
    // Tells the test that the swapping has begun.
    std::fputs("swapping\n", stdout);
    std::fflush(stdout);
    bool swapped = false;
    for (;;) {
        const auto burstEnd = std::chrono::steady_clock::now() + hold;
        // A burst ends in the arrangement the pause is to hold, the other one each time.
        bool holdSwapped = !swapped;
        do {
            if (!swapNames(folder, argv[2], argv[3])) return 1;
            swapped = !swapped;
        } while (std::chrono::steady_clock::now() < burstEnd || (hold.count() > 0 && swapped != holdSwapped));
        if (hold.count() > 0) std::this_thread::sleep_for(hold);
    }
}

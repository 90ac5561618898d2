// Swaps two names in a folder, atomically and over and over, until it is killed: the other
// user's side of a race, run as that user. swap_names FOLDER NAME OTHER
#include <cstdio>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: swap_names FOLDER NAME OTHER\n");
        return 2;
    }
    int folder = ::open(argv[1], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::perror(argv[1]);
        return 1;
    }
    // Tells the test that the swapping has begun.
    std::fputs("swapping\n", stdout);
    std::fflush(stdout);
    for (;;) {
        if (::syscall(SYS_renameat2, folder, argv[2], folder, argv[3], RENAME_EXCHANGE) != 0) {
            std::perror("renameat2");
            return 1;
        }
    }
}

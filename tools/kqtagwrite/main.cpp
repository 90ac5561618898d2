#include <csignal>

#include "tools/kqtagwrite/WriterRun.h"

int main(int argc, char** argv) {
    // Past the file size limit a write should fail and be cleaned up, not end the process
    // with a half-written file beside the original.
    std::signal(SIGXFSZ, SIG_IGN);
    return kq::tagwrite::runWriter(argc, argv);
}

// A program that crashes inside a thread started by zqCreateThread, for the
// crash dump tests: "segv" dereferences null, "abort" calls abort.
#include <cstdlib>
#include <cstring>

#include <unistd.h>

#include "PLQMGUtils/ZQThread.h"

namespace {

const char* g_mode = "segv";

} // namespace

__attribute__((noinline)) void crashInsideWorker()
{
    if (std::strcmp(g_mode, "abort") == 0)
        std::abort();
    volatile int* volatile target = nullptr;
    *target = 42;
}

static int workerBody(void*)
{
    crashInsideWorker();
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1)
        g_mode = argv[1];
    if (zqCreateThread(0, workerBody, nullptr, 0) == 0)
        return 2;
    // The crash ends the process; the parent's deadline catches a hang.
    for (;;)
        pause();
}
